/*
 * The shell's side of the page bridge. Injected into the main frame of every document at document
 * start, before any script of the page, it defines window.__TAVRO__ (docs/ipc.md):
 *
 *   os                                    the operating system's name
 *   invoke(command, args, {headers, body}) → Promise of the answer
 *   listen(event, handler)                → unlisten function; handler gets {event, payload}
 *
 * JSON calls go through the "ipc" script message handler as {command, args, headers}: the
 * arguments' JSON text, whole or, when it is long, as an array of pieces (the shell reads one piece
 * per turn of its main loop, so a long text never holds the loop), and the headers as [name, value]
 * pairs. The reply is the
 * JSON text of an envelope {ok: true, value} | {ok: true, bytes: base64} | {ok: false, error},
 * parsed here so that the answer keeps its members' order and "__proto__" stays a plain member.
 * Calls with a raw body are POSTed to ipc://localhost/<command>, because the shell must get the
 * bytes and headers exactly as sent; the answer's "Tavro-Invoke-Outcome" header says whether the
 * body is the answer or the error value. A body over its command's limit is refused here, in the
 * shell's own words, before a byte of it is sent.
 *
 * The shell reads a raw body only when it carries the key this script was given (BODY_KEY), which
 * says that the body is bytes: WebKit cannot hand over a body that holds a Blob, and the shell
 * refuses every other request unread. So the key never leaves this closure but in the one request
 * that carries it, built from objects with no prototype (no getter or iterator a page puts on
 * Object.prototype or Array.prototype runs while fetch reads them), and a body is taken only when
 * its own internal slots say it is an ArrayBuffer, a typed array or a DataView (a Blob dressed as
 * an ArrayBuffer is not).
 *
 * The shell delivers events by calling the non-enumerable window.__TAVRO_EVENT__(name, json text).
 * The tokens between @ signs are filled in by the shell when it builds the script.
 */
(function () {
    "use strict";

    // The page's own scripts run after this one and may replace these globals; the bridge keeps the
    // originals.
    const stringify = JSON.stringify;
    const parse = JSON.parse;
    const charCodeAt = Function.prototype.call.bind(String.prototype.charCodeAt);
    const sliceText = Function.prototype.call.bind(String.prototype.slice);
    const lowerCase = Function.prototype.call.bind(String.prototype.toLowerCase);
    const applyFunction = Reflect.apply;
    const createObject = Object.create;
    const isByteView = ArrayBuffer.isView;
    const byteLengthGetter = (prototype) =>
        Object.getOwnPropertyDescriptor(prototype, "byteLength").get;
    const BYTE_LENGTH_GETTERS = [
        byteLengthGetter(Object.getPrototypeOf(Uint8Array.prototype)),
        byteLengthGetter(DataView.prototype),
    ];
    const bufferByteLength = byteLengthGetter(ArrayBuffer.prototype);

    const OS_NAME = "@TAVRO_OS_NAME@";
    const MAX_JSON_LENGTH = Number("@TAVRO_MAX_JSON_BYTES@");
    const PIECE_LENGTH = Number("@TAVRO_ARGUMENT_PIECE@");
    const RAW_CALL_BASE = "ipc://localhost/";
    // [most bytes, refusal] of a raw body: each command's own limit, and the shell's ceiling for
    // the others.
    const BODY_LIMITS = Object.create(null);
    for (const [command, max, refusal] of parse("@TAVRO_BODY_LIMITS@")) {
        BODY_LIMITS[command] = [max, refusal];
    }
    const BODY_CEILING = parse("@TAVRO_BODY_CEILING@");
    const BODY_MARK = "@TAVRO_BODY_MARK@";
    const BODY_KEY = "@TAVRO_BODY_KEY@";
    const fetchOriginal = window.fetch.bind(window);
    const decodeBase64 = window.atob.bind(window);
    const encodeComponent = encodeURIComponent;
    const messageHandler = window.webkit && window.webkit.messageHandlers &&
        window.webkit.messageHandlers.ipc;
    const postMessage = messageHandler ? messageHandler.postMessage.bind(messageHandler) : null;

    const listeners = new Map();

    // The headers as [name, value] pairs of texts.
    function headerPairs(headers) {
        const out = [];
        if (headers === undefined || headers === null) return out;
        if (typeof headers !== "object") throw "invoke: headers must be an object";
        for (const name of Object.keys(headers)) {
            out.push([String(name), String(headers[name])]);
        }
        return out;
    }

    // The length of a byte body as its own slots give it, from any frame; -1 for anything else.
    function byteLengthOf(body) {
        if (isByteView(body)) {
            for (let i = 0; i < BYTE_LENGTH_GETTERS.length; i += 1) {
                try {
                    return applyFunction(BYTE_LENGTH_GETTERS[i], body, []);
                } catch (error) {
                    // A DataView: the next getter.
                }
            }
            return -1;
        }
        try {
            return applyFunction(bufferByteLength, body, []);
        } catch (error) {
            return -1;
        }
    }

    // What fetch is handed for a raw call: see the file comment. A page's own header named as the
    // mark is left out.
    function rawCallInit(headers, body) {
        const fields = createObject(null);
        const markName = lowerCase(BODY_MARK);
        for (let i = 0; i < headers.length; i += 1) {
            const pair = headers[i];
            if (lowerCase(pair[0]) !== markName) fields[pair[0]] = pair[1];
        }
        fields[BODY_MARK] = BODY_KEY;
        const init = createObject(null);
        init.method = "POST";
        init.headers = fields;
        init.body = body;
        init.cache = "no-store";
        return init;
    }

    function bytesFromBase64(text) {
        const binary = decodeBase64(text);
        const bytes = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
        return bytes.buffer;
    }

    function unwrapEnvelope(text) {
        let envelope;
        try {
            envelope = typeof text === "string" ? parse(text) : text;
        } catch (error) {
            throw "ipc: the command's answer is not JSON";
        }
        if (envelope && typeof envelope === "object" && envelope.ok === true) {
            if (typeof envelope.bytes === "string") return bytesFromBase64(envelope.bytes);
            return envelope.value;
        }
        if (envelope && typeof envelope === "object" && "error" in envelope) throw envelope.error;
        throw "ipc: the shell sent no answer";
    }

    // A long text as pieces of at most PIECE_LENGTH characters; a surrogate pair stays whole.
    function pieces(text) {
        if (text.length <= PIECE_LENGTH) return text;
        const out = [];
        for (let at = 0; at < text.length;) {
            let end = Math.min(at + PIECE_LENGTH, text.length);
            const last = charCodeAt(text, end - 1);
            if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
            out[out.length] = sliceText(text, at, end);
            at = end;
        }
        return out;
    }

    function invokeJson(command, args, headers) {
        if (!postMessage) return Promise.reject("ipc: the shell's message handler is missing");
        let text;
        try {
            text = stringify(args === undefined ? {} : args);
        } catch (error) {
            return Promise.reject("invoke: the arguments are not JSON: " + String(error));
        }
        if (typeof text !== "string") return Promise.reject("invoke: the arguments are not JSON");
        if (text.length > MAX_JSON_LENGTH) {
            return Promise.reject("invoke: the arguments are too large (" + text.length +
                                  " characters; the limit is " + MAX_JSON_LENGTH + ")");
        }
        return postMessage({ command, args: pieces(text), headers }).then(unwrapEnvelope);
    }

    async function answerOfRawCall(response) {
        const outcome = response.headers.get("Tavro-Invoke-Outcome");
        const type = response.headers.get("Content-Type") || "";
        if (outcome === "ok") {
            if (type.startsWith("application/octet-stream")) return response.arrayBuffer();
            return parse(await response.text());
        }
        if (outcome === "error") throw parse(await response.text());
        throw "ipc: unexpected answer (status " + response.status + ")";
    }

    function invokeRaw(command, headers, body) {
        const length = byteLengthOf(body);
        if (length < 0) {
            return Promise.reject("invoke: body must be an ArrayBuffer, a typed array or a DataView");
        }
        // The shell would read the body only to refuse it: refused here, in its words.
        const limit = BODY_LIMITS[command] || BODY_CEILING;
        if (length > limit[0]) return Promise.reject(limit[1]);
        let path;
        try {
            path = encodeComponent(command);
        } catch (error) {
            // A lone surrogate has no UTF-8 form to encode.
            return Promise.reject("invoke: the command name is not well-formed Unicode text");
        }
        const request = fetchOriginal(RAW_CALL_BASE + path, rawCallInit(headers, body));
        return request.then(answerOfRawCall, (error) => {
            throw "ipc: " + String(error && error.message ? error.message : error);
        });
    }

    function invoke(command, args = {}, options = {}) {
        if (typeof command !== "string") {
            return Promise.reject("invoke: the command name must be a string");
        }
        const settings = options === undefined || options === null ? {} : options;
        let headers;
        try {
            headers = headerPairs(settings.headers);
        } catch (error) {
            return Promise.reject(error);
        }
        // Read once: a getter may answer differently each time.
        const body = settings.body;
        if (body !== undefined && body !== null) return invokeRaw(command, headers, body);
        return invokeJson(command, args, headers);
    }

    function listen(event, handler) {
        if (typeof event !== "string") throw new TypeError("listen: the event name must be a string");
        if (typeof handler !== "function") throw new TypeError("listen: the handler must be a function");
        let handlers = listeners.get(event);
        if (!handlers) {
            handlers = new Set();
            listeners.set(event, handlers);
        }
        const entry = { handler };
        handlers.add(entry);
        return function unlisten() {
            handlers.delete(entry);
        };
    }

    function dispatch(event, payloadText) {
        const handlers = listeners.get(event);
        if (!handlers || handlers.size === 0) return;
        let payload;
        try {
            payload = parse(payloadText);
        } catch (error) {
            console.error("tavro: an event payload is not JSON", event, error);
            return;
        }
        // A copy: a handler may add or remove listeners while the event is delivered.
        for (const entry of Array.from(handlers)) {
            try {
                entry.handler({ event, payload });
            } catch (error) {
                console.error("tavro: a listener of " + event + " failed", error);
            }
        }
    }

    Object.defineProperty(window, "__TAVRO__", {
        value: Object.freeze({ os: OS_NAME, invoke, listen }),
        enumerable: true,
    });
    Object.defineProperty(window, "__TAVRO_EVENT__", { value: dispatch });
})();
