/*
 * The shell's half of the bridge. Injected into the main frame of every document at document
 * start, like the page's half (bridge.js), but into a script world of the shell's own: the page's
 * scripts share the document with it, never its objects, so no script of the page can call,
 * replace or watch anything here. Only this world has the shell's "ipc" message handler; no page
 * script and no frame can post to it.
 *
 * It takes the calls the page's half hands it over the element the two halves share (see
 * bridge.js) and posts them to the shell, each stamped with the address of the document that
 * made it, as this world reads it, or with "" when that document's origin is opaque. What it
 * posts (docs/ipc.md, "How the halves talk"):
 *
 *   {command, url, args, headers}            a call with JSON arguments: their text, whole or,
 *                                            when long, as an array of pieces
 *   {command, url, headers, body, stream}    a call with a raw body of `body` bytes, which follow
 *                                            as pieces of stream number `stream`:
 *   {stream, piece}                          the next piece, in base64; answered true (send more)
 *                                            or false (the call wants no more)
 *   {take}                                   the next piece of a long text the shell holds
 *
 * A call's message is answered with its envelope's JSON text, or, when that is long, with
 * {long: id, pieces: n}: the text is then taken a few pieces at a time. The shell delivers events
 * by running __TAVRO_EVENT__(name, payload text) in this world, or (name, null, id, pieces) for a
 * long one. Answers and events reach the page in the order they reached this world.
 *
 * The tokens between @ signs are filled in by the shell when it builds the script.
 */
(function () {
    "use strict";
    // A page that opens its own document makes WebKit run this again; this world's global stays,
    // and with it everything the first run set up.
    if (globalThis.__TAVRO_EVENT__ !== undefined) return;

    const handler = window.webkit.messageHandlers.ipc;
    const post = (message) => handler.postMessage(message);
    const PIECE_LENGTH = Number("@TAVRO_ARGUMENT_PIECE@");
    // The bytes of one body piece: PIECE_LENGTH characters of base64.
    const BODY_PIECE = (PIECE_LENGTH / 4) * 3;
    const IN_FLIGHT = Number("@TAVRO_PIECES_IN_FLIGHT@");
    const HELLO = "tavro:hello";
    const CALL = "tavro:call";
    const ANSWER = "tavro:answer";
    const EVENT = "tavro:event";
    const BYTES_ONLY = "invoke: body must be an ArrayBuffer, a typed array or a DataView";

    let port = null;
    let nextStream = 1;
    // Answers and events on their way to the page, in the order they came: [ready, type, detail].
    const inbox = [];

    function meet(element) {
        port = element;
        port.addEventListener(CALL, onCall);
    }
    {
        const mine = document.createElement("span");
        const hear = (event) => {
            if (event.relatedTarget === mine || port !== null) return;
            event.preventDefault();
            window.removeEventListener(HELLO, hear, true);
            meet(event.relatedTarget);
        };
        window.addEventListener(HELLO, hear, true);
        const hello = new FocusEvent(HELLO, { relatedTarget: mine, cancelable: true });
        window.dispatchEvent(hello);
        if (port === null && hello.defaultPrevented) {
            window.removeEventListener(HELLO, hear, true);
            meet(mine);
        }
    }

    const toBase64 = typeof Uint8Array.prototype.toBase64 === "function"
        ? (bytes) => bytes.toBase64()
        : (bytes) => {
            let binary = "";
            for (let at = 0; at < bytes.length; at += 0x8000) {
                binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
            }
            return btoa(binary);
        };

    function errorEnvelope(message) {
        return JSON.stringify({ ok: false, error: message });
    }

    // The address the shell judges a call by. A document of an opaque origin (served with a
    // sandbox policy, or from a data: URL) keeps an address that names an origin it does not
    // have, so it gives none: the shell grants nothing to a call without one.
    const callerAddress = () => (self.origin === "null" ? "" : location.href);

    // One event object for all that goes to the page, given its type and detail anew each time:
    // the page's world then meets no new object for each. A page's listener may call again while
    // an event is being handed over; that call's answer comes later, never inside the hand-over.
    const toPage = new CustomEvent(ANSWER);
    function flush() {
        while (port !== null && inbox.length > 0 && inbox[0][0]) {
            const [, type, detail] = inbox.shift();
            // An event whose text was lost on its way is dropped; an answer says so.
            if (type === null) continue;
            toPage.initCustomEvent(type, false, false, detail);
            port.dispatchEvent(toPage);
            toPage.initCustomEvent(type, false, false, null);
        }
    }

    // The whole text of a reply: the text itself, or its pieces taken from the shell.
    async function wholeText(reply) {
        if (typeof reply === "string") return reply;
        if (!reply || typeof reply.long !== "number" || typeof reply.pieces !== "number") {
            throw new Error("the shell sent no answer");
        }
        const parts = new Array(reply.pieces);
        let next = 0;
        const lane = async () => {
            while (next < parts.length) {
                const index = next;
                next += 1;
                const piece = await post({ take: reply.long });
                if (typeof piece !== "string") throw new Error("a long answer was lost on its way");
                parts[index] = piece;
            }
        };
        const lanes = [];
        for (let i = 0; i < IN_FLIGHT; i += 1) lanes.push(lane());
        await Promise.all(lanes);
        return parts.join("");
    }

    // Queues an entry for the page now, filled once `text` settles.
    function deliver(type, prefix, text) {
        const entry = [false, type, ""];
        inbox.push(entry);
        text.then(
            (whole) => {
                entry[2] = prefix + whole;
            },
            (error) => {
                entry[2] = type === ANSWER
                    ? prefix + errorEnvelope("ipc: " + String(error && error.message || error))
                    : null;
            },
        ).then(() => {
            entry[0] = true;
            if (entry[2] === null) entry[1] = null;
            flush();
        });
    }

    // The call's answer takes its place among the page's answers when its reply comes; a reply
    // that is the whole text goes on at once.
    function answerWith(id, reply) {
        reply.then(
            (value) => {
                if (typeof value === "string") {
                    inbox.push([true, ANSWER, id + " " + value]);
                    flush();
                    return;
                }
                deliver(ANSWER, id + " ", wholeText(value));
            },
            (error) => deliver(ANSWER, id + " ", Promise.reject(error)),
        );
    }

    // A long text as pieces of at most PIECE_LENGTH characters; a surrogate pair stays whole.
    function pieces(text) {
        if (text.length <= PIECE_LENGTH) return text;
        const out = [];
        for (let at = 0; at < text.length;) {
            let end = Math.min(at + PIECE_LENGTH, text.length);
            const last = text.charCodeAt(end - 1);
            if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
            out.push(text.slice(at, end));
            at = end;
        }
        return out;
    }

    // The bytes of a body as this world copied them, or null for anything that is not bytes.
    function bytesOf(body) {
        if (body instanceof ArrayBuffer) return new Uint8Array(body);
        if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
        return null;
    }

    // Posts a body's pieces, a few at a time and in order, until it is sent or no longer wanted.
    function sendPieces(stream, bytes, answered) {
        let done = false;
        answered.then(() => { done = true; }, () => { done = true; });
        let at = 0;
        const lane = async () => {
            while (!done && at < bytes.length) {
                const from = at;
                at = Math.min(bytes.length, at + BODY_PIECE);
                const more = await post({ stream, piece: toBase64(bytes.subarray(from, at)) });
                if (more !== true) done = true;
            }
        };
        for (let i = 0; i < IN_FLIGHT; i += 1) lane().catch(() => { done = true; });
    }

    // A call with JSON arguments: "{id}\n" + JSON [command, headers] + "\n" + the arguments.
    function onJsonCall(event, text) {
        const first = text.indexOf("\n");
        const second = text.indexOf("\n", first + 1);
        if (first < 0 || second < 0) return;
        let head;
        try {
            head = JSON.parse(text.slice(first + 1, second));
        } catch (error) {
            return;
        }
        if (!Array.isArray(head) || typeof head[0] !== "string") return;
        event.preventDefault();
        const id = Number(text.slice(0, first));
        answerWith(id, post({ command: head[0], url: callerAddress(),
                              args: pieces(text.slice(second + 1)), headers: head[1] }));
    }

    function onCall(event) {
        // What the page's half handed over: a text as it is, an object as a copy made for this
        // world.
        const call = event.detail;
        if (typeof call === "string") {
            onJsonCall(event, call);
            return;
        }
        if (call === null || typeof call !== "object" || typeof call.id !== "number" ||
            typeof call.command !== "string" || !("body" in call)) {
            return;
        }
        event.preventDefault();
        const { id, command, headers } = call;
        const url = callerAddress();
        const bytes = bytesOf(call.body);
        if (bytes === null) {
            deliver(ANSWER, id + " ", Promise.resolve(errorEnvelope(BYTES_ONLY)));
            return;
        }
        const stream = nextStream;
        nextStream += 1;
        const answered = post({ command, url, headers, body: bytes.length, stream });
        answerWith(id, answered);
        sendPieces(stream, bytes, answered);
    }

    Object.defineProperty(globalThis, "__TAVRO_EVENT__", {
        value: (name, text, id, count) => {
            const whole = typeof text === "string"
                ? Promise.resolve(text)
                : wholeText({ long: id, pieces: count });
            deliver(EVENT, name.length + ":" + name, whole);
        },
    });
})();
