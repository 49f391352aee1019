/*
 * The page's half of the shell's bridge. Injected into the main frame of every document at
 * document start, before any script of the page, it defines window.__TAVRO__ (docs/ipc.md):
 *
 *   os                                    the operating system's name
 *   invoke(command, args, {headers, body}) → Promise of the answer
 *   listen(event, handler)                → unlisten function; handler gets {event, payload}
 *
 * It holds no secret and has no road to the shell of its own. It checks a call, refuses in the
 * shell's own words what the shell would refuse unread (a body that is not bytes, or over its
 * command's limit), and hands the call to the shell's half (bridge_world.js), which runs in a
 * script world of its own that no script of the page can reach or change. The two halves talk over
 * an element that only they hold, met once at document start before any script of the page runs:
 * a call goes there as a "tavro:call" event, which the shell's half takes (it prevents the event's
 * default); answers come back as "tavro:answer" events ("{id} {envelope}", the envelope being the
 * JSON text {ok: true, value} | {ok: true, bytes: base64} | {ok: false, error}, parsed here so that
 * the answer keeps its members' order and "__proto__" stays a plain member), and events as
 * "tavro:event" ("{length of the name}:{name}{payload's JSON text}").
 *
 * WebKit runs this script again, in the same window, when a page opens its own document: that run
 * ends at its first statement and touches nothing of the page's. Every function this script uses
 * after its first run was taken at its first run, before the page could change any.
 *
 * The tokens between @ signs are filled in by the shell when it builds the script.
 */
(function () {
    "use strict";
    if ("__TAVRO__" in window) return;

    const stringify = JSON.stringify;
    const parse = JSON.parse;
    const applyFunction = Reflect.apply;
    const createObject = Object.create;
    const defineProperty = Object.defineProperty;
    const freeze = Object.freeze;
    const keysOf = Object.keys;
    const toText = String;
    const toNumber = Number;
    const hasOwn = Object.hasOwn;
    const PromiseType = Promise;
    const MapType = Map;
    const SetType = Set;
    const Uint8ArrayType = Uint8Array;
    const getter = (prototype, name) => Object.getOwnPropertyDescriptor(prototype, name).get;
    const charCodeAt = String.prototype.charCodeAt;
    const indexOf = String.prototype.indexOf;
    const sliceText = String.prototype.slice;
    const mapGet = Map.prototype.get;
    const mapSet = Map.prototype.set;
    const mapDelete = Map.prototype.delete;
    const setAdd = Set.prototype.add;
    const setDelete = Set.prototype.delete;
    const setForEach = Set.prototype.forEach;
    const setSize = getter(Set.prototype, "size");
    const isByteView = ArrayBuffer.isView;
    const BYTE_LENGTH_GETTERS = [
        getter(Object.getPrototypeOf(Uint8Array.prototype), "byteLength"),
        getter(DataView.prototype, "byteLength"),
    ];
    const bufferByteLength = getter(ArrayBuffer.prototype, "byteLength");
    const bufferOf = getter(Object.getPrototypeOf(Uint8Array.prototype), "buffer");
    const addListener = EventTarget.prototype.addEventListener;
    const removeListener = EventTarget.prototype.removeEventListener;
    const dispatchEvent = EventTarget.prototype.dispatchEvent;
    const preventDefault = Event.prototype.preventDefault;
    const defaultPrevented = getter(Event.prototype, "defaultPrevented");
    const detailOf = getter(CustomEvent.prototype, "detail");
    const initCustomEvent = CustomEvent.prototype.initCustomEvent;
    const relatedTargetOf = getter(FocusEvent.prototype, "relatedTarget");
    const createElement = Document.prototype.createElement;
    const CustomEventType = CustomEvent;
    const FocusEventType = FocusEvent;
    const atob = window.atob;
    const theConsole = console;
    const consoleError = console.error;
    const theWindow = window;
    const theDocument = document;

    const OS_NAME = "@TAVRO_OS_NAME@";
    const MAX_JSON_LENGTH = toNumber("@TAVRO_MAX_JSON_BYTES@");
    // [most bytes, refusal] of a raw body: each command's own limit, and the shell's ceiling for
    // the others.
    const BODY_LIMITS = createObject(null);
    for (const [command, max, refusal] of parse("@TAVRO_BODY_LIMITS@")) {
        BODY_LIMITS[command] = [max, refusal];
    }
    const BODY_CEILING = parse("@TAVRO_BODY_CEILING@");
    const HELLO = "tavro:hello";
    const CALL = "tavro:call";
    const ANSWER = "tavro:answer";
    const EVENT = "tavro:event";

    const call = (method, self, ...args) => applyFunction(method, self, args);
    const rejected = (reason) => new PromiseType((resolve, reject) => reject(reason));
    // Objects handed to the platform's constructors and to the shell's half: without a prototype,
    // no getter or setter the page puts on Object.prototype runs while they are made or read.
    const plain = (fields) => {
        const out = createObject(null);
        const names = keysOf(fields);
        for (let i = 0; i < names.length; i += 1) out[names[i]] = fields[names[i]];
        return out;
    };

    // The element the two halves of the bridge talk over. Each half, when it runs, says hello
    // with an element of its own; the half that runs first hears the other's hello and takes that
    // element (preventing the event's default, which tells the other).
    let port = null;
    function meet(element) {
        port = element;
        call(addListener, port, ANSWER, onAnswer);
        call(addListener, port, EVENT, onEvent);
    }
    {
        const mine = call(createElement, theDocument, "span");
        const hear = (event) => {
            const theirs = call(relatedTargetOf, event);
            if (theirs === mine || port !== null) return;
            call(preventDefault, event);
            call(removeListener, theWindow, HELLO, hear, true);
            meet(theirs);
        };
        call(addListener, theWindow, HELLO, hear, true);
        const hello = new FocusEventType(HELLO, plain({ relatedTarget: mine, cancelable: true }));
        call(dispatchEvent, theWindow, hello);
        if (port === null && call(defaultPrevented, hello)) {
            call(removeListener, theWindow, HELLO, hear, true);
            meet(mine);
        }
    }

    const callEvent = new CustomEventType(CALL, plain({ cancelable: true }));
    const listeners = new MapType();
    // The calls waiting for their answers, by id: [resolve, reject].
    const pending = new MapType();
    let nextId = 1;

    // The headers as [name, value] pairs of texts.
    function headerPairs(headers) {
        const out = [];
        if (headers === undefined || headers === null) return out;
        if (typeof headers !== "object") throw "invoke: headers must be an object";
        const names = keysOf(headers);
        for (let i = 0; i < names.length; i += 1) {
            out[out.length] = [toText(names[i]), toText(headers[names[i]])];
        }
        return out;
    }

    // The length of a byte body as its own slots give it, from any frame; -1 for anything else.
    function byteLengthOf(body) {
        if (isByteView(body)) {
            for (let i = 0; i < BYTE_LENGTH_GETTERS.length; i += 1) {
                try {
                    return call(BYTE_LENGTH_GETTERS[i], body);
                } catch (error) {
                    // A DataView: the next getter.
                }
            }
            return -1;
        }
        try {
            return call(bufferByteLength, body);
        } catch (error) {
            return -1;
        }
    }

    function bytesFromBase64(text) {
        const binary = call(atob, theWindow, text);
        const bytes = new Uint8ArrayType(binary.length);
        for (let i = 0; i < binary.length; i += 1) bytes[i] = call(charCodeAt, binary, i);
        return call(bufferOf, bytes);
    }

    function unwrapEnvelope(text) {
        let envelope;
        try {
            envelope = parse(text);
        } catch (error) {
            throw "ipc: the command's answer is not JSON";
        }
        const own = (name) => envelope && typeof envelope === "object" && hasOwn(envelope, name);
        if (own("ok") && envelope.ok === true) {
            if (own("bytes") && typeof envelope.bytes === "string") {
                return bytesFromBase64(envelope.bytes);
            }
            return own("value") ? envelope.value : undefined;
        }
        if (own("error")) throw envelope.error;
        throw "ipc: the shell sent no answer";
    }

    // Hands the call to the shell's half; settles when its answer comes. `detail(id)` makes what
    // goes over: a call with JSON arguments as one text, which crosses to the other world as it
    // is ("{id}\n" + JSON [command, headers] + "\n" + the arguments' text), a call with a body as
    // an object without a prototype, which the other world gets a copy of.
    function send(detail) {
        return new PromiseType((resolve, reject) => {
            if (port === null) {
                reject("ipc: the shell's side of the bridge is missing");
                return;
            }
            const id = nextId;
            nextId += 1;
            call(mapSet, pending, id, [resolve, reject]);
            // One event for every call, given its detail anew each time (which also clears its
            // taken mark): the other world then meets no new object for each.
            call(initCustomEvent, callEvent, CALL, false, true, detail(id));
            call(dispatchEvent, port, callEvent);
            const taken = call(defaultPrevented, callEvent);
            call(initCustomEvent, callEvent, CALL, false, true, null);
            // Not taken: the call could not be handed over (a body that cannot be copied, such
            // as one whose buffer was handed to a worker).
            if (!taken) {
                call(mapDelete, pending, id);
                reject("ipc: the call could not be handed to the shell");
            }
        });
    }

    function onAnswer(event) {
        const text = call(detailOf, event);
        if (typeof text !== "string") return;
        const space = call(indexOf, text, " ");
        const id = toNumber(call(sliceText, text, 0, space));
        const waiting = call(mapGet, pending, id);
        if (!waiting) return;
        call(mapDelete, pending, id);
        let value;
        try {
            value = unwrapEnvelope(call(sliceText, text, space + 1));
        } catch (error) {
            waiting[1](error);
            return;
        }
        waiting[0](value);
    }

    function invokeJson(command, args, headers) {
        let text;
        try {
            text = stringify(args === undefined ? {} : args);
        } catch (error) {
            return rejected("invoke: the arguments are not JSON: " + toText(error));
        }
        if (typeof text !== "string") return rejected("invoke: the arguments are not JSON");
        if (text.length > MAX_JSON_LENGTH) {
            return rejected("invoke: the arguments are too large (" + text.length +
                            " characters; the limit is " + MAX_JSON_LENGTH + ")");
        }
        const head = stringify([command, headers]);
        return send((id) => id + "\n" + head + "\n" + text);
    }

    function invokeRaw(command, headers, body) {
        const length = byteLengthOf(body);
        if (length < 0) {
            return rejected("invoke: body must be an ArrayBuffer, a typed array or a DataView");
        }
        // The shell would refuse it by its size: refused here, in its words, before it is sent.
        const limit = BODY_LIMITS[command] || BODY_CEILING;
        if (length > limit[0]) return rejected(limit[1]);
        return send((id) => plain({ id, command, headers, body }));
    }

    function invoke(command, args = {}, options = {}) {
        if (typeof command !== "string") {
            return rejected("invoke: the command name must be a string");
        }
        const settings = options === undefined || options === null ? {} : options;
        let headers;
        try {
            headers = headerPairs(settings.headers);
        } catch (error) {
            return rejected(error);
        }
        // Read once: a getter may answer differently each time.
        const body = settings.body;
        if (body !== undefined && body !== null) return invokeRaw(command, headers, body);
        return invokeJson(command, args, headers);
    }

    function listen(event, handler) {
        if (typeof event !== "string") throw new TypeError("listen: the event name must be a string");
        if (typeof handler !== "function") throw new TypeError("listen: the handler must be a function");
        let handlers = call(mapGet, listeners, event);
        if (!handlers) {
            handlers = new SetType();
            call(mapSet, listeners, event, handlers);
        }
        const entry = { handler };
        call(setAdd, handlers, entry);
        return function unlisten() {
            call(setDelete, handlers, entry);
        };
    }

    function onEvent(message) {
        const text = call(detailOf, message);
        if (typeof text !== "string") return;
        const colon = call(indexOf, text, ":");
        const nameLength = toNumber(call(sliceText, text, 0, colon));
        const event = call(sliceText, text, colon + 1, colon + 1 + nameLength);
        const handlers = call(mapGet, listeners, event);
        if (!handlers || call(setSize, handlers) === 0) return;
        let payload;
        try {
            payload = parse(call(sliceText, text, colon + 1 + nameLength));
        } catch (error) {
            call(consoleError, theConsole, "tavro: an event payload is not JSON", event, error);
            return;
        }
        // A copy: a handler may add or remove listeners while the event is delivered.
        const entries = [];
        call(setForEach, handlers, (entry) => {
            entries[entries.length] = entry;
        });
        for (let i = 0; i < entries.length; i += 1) {
            try {
                entries[i].handler({ event, payload });
            } catch (error) {
                call(consoleError, theConsole, "tavro: a listener of " + event + " failed", error);
            }
        }
    }

    defineProperty(theWindow, "__TAVRO__", {
        value: freeze({ os: OS_NAME, invoke, listen }),
        enumerable: true,
    });
})();
