/*
 * Runs against the shell's bridge inside the GTK backend and reports every outcome to the test
 * program through invoke("report", {results}). Each check answers true or a text saying what it
 * saw instead, so a failure in the test names the difference. What only the bridge's shell half
 * can post (every shape of message) is checked in that half's own world (bridge_world_checks.js),
 * which the test runs when this page asks ("run_world_checks").
 */
(async function () {
    "use strict";
    const bridge = window.__TAVRO__;
    const results = {};

    function same(actual, expected) {
        const a = JSON.stringify(actual);
        const e = JSON.stringify(expected);
        return a === e ? true : "got " + a + ", expected " + e;
    }

    async function rejection(promise) {
        try {
            const value = await promise;
            return { resolved: value };
        } catch (error) {
            return { rejected: error };
        }
    }

    function bytesEqual(buffer, expected) {
        if (!(buffer instanceof ArrayBuffer)) return "not an ArrayBuffer: " + typeof buffer;
        const got = new Uint8Array(buffer);
        if (got.length !== expected.length) return "length " + got.length + " != " + expected.length;
        for (let i = 0; i < got.length; i += 1) {
            if (got[i] !== expected[i]) return "byte " + i + " differs";
        }
        return true;
    }

    async function check(name, body) {
        try {
            results[name] = await body();
        } catch (error) {
            results[name] = "threw " + (error && error.message ? error.message : JSON.stringify(error));
        }
    }

    await check("os", async () => same(bridge.os, "linux"));
    // The shell's message handler is the shell's world's alone: no script of the page, and no
    // frame of any origin, can post past the bridge.
    const handlerOf = (realm) => realm.webkit && realm.webkit.messageHandlers &&
        realm.webkit.messageHandlers.ipc;
    await check("no_message_handler_in_the_page", async () => same(!!handlerOf(window), false));
    await check("no_message_handler_in_any_frame", async () => {
        // Each frame says what it finds, by a message to this page.
        const seen = {};
        const heard = new Promise((resolve) => {
            window.addEventListener("message", (event) => {
                seen[event.data.frame] = event.data.handler;
                if (Object.keys(seen).length === 3) resolve();
            });
        });
        const frame = (src, sandbox) => {
            const element = document.createElement("iframe");
            if (sandbox) element.setAttribute("sandbox", sandbox);
            element.src = src;
            document.body.append(element);
        };
        frame("/frame.html?same-origin");
        frame("app://elsewhere/frame.html?other-host");
        frame("/frame.html?sandboxed", "allow-scripts");
        await Promise.race([heard, new Promise((resolve) => setTimeout(resolve, 60000))]);
        return same(seen, { "same-origin": false, "other-host": false, sandboxed: false });
    });
    await check("frozen", async () => {
        try {
            bridge.invoke = null;
        } catch (error) {
            return true;
        }
        return "the bridge could be replaced";
    });

    await check("json_echo", async () => {
        const args = { a: 1, text: "é ✓", nested: [1, { b: null }] };
        return same(await bridge.invoke("echo", args), args);
    });
    await check("default_args", async () => same(await bridge.invoke("echo"), {}));
    await check("error_string", async () =>
        same(await rejection(bridge.invoke("fail_string")), { rejected: "boom" }));
    await check("error_record", async () =>
        same(await rejection(bridge.invoke("fail_record")),
             { rejected: { code: "E_TEST", message: "a record" } }));
    await check("unknown", async () =>
        same(await rejection(bridge.invoke("no_such_command")),
             { rejected: "Command no_such_command not found" }));
    await check("dropped", async () =>
        same(await rejection(bridge.invoke("drop")),
             { rejected: "command drop ended without an answer" }));
    await check("other_thread", async () =>
        same(await bridge.invoke("thread_echo", { n: 7 }), { n: 7 }));
    await check("bytes_answer_to_json_call", async () =>
        bytesEqual(await bridge.invoke("bytes_answer"), [0, 1, 2, 255]));

    const body = new Uint8Array(256 * 1024);
    for (let i = 0; i < body.length; i += 1) body[i] = (i * 7 + 3) & 0xff;
    await check("raw_bytes", async () => bytesEqual(
        await bridge.invoke("echo_bytes", {}, {
            headers: { "X-Tavro-File-Name": "a%20b.txt" },
            body,
        }), body));
    await check("raw_error", async () =>
        same(await rejection(bridge.invoke("no_such_command", {}, { body: new Uint8Array([1]) })),
             { rejected: "Command no_such_command not found" }));
    await check("raw_json_answer", async () => {
        const answer = await bridge.invoke("raw_json", {}, { body: new DataView(new ArrayBuffer(3)) });
        return answer instanceof ArrayBuffer ? "a byte answer" : same(answer, { length: 3 });
    });
    // A body over its command's limit is refused in the command's words before it is sent (the
    // test program sees that it never reached the shell); one at the limit reaches the command.
    await check("raw_body_over_its_limit", async () =>
        same(await rejection(bridge.invoke("capped", {}, { body: new Uint8Array(1025) })),
             { rejected: "capped: too large" }));
    await check("raw_body_at_its_limit", async () =>
        same(await bridge.invoke("capped", {}, { body: new Uint8Array(1024) }), { length: 1024 }));
    await check("body_of_wrong_type", async () =>
        same(await rejection(bridge.invoke("echo", {}, { body: "text" })),
             { rejected: "invoke: body must be an ArrayBuffer, a typed array or a DataView" }));
    await check("command_not_text", async () =>
        same(await rejection(bridge.invoke(42)),
             { rejected: "invoke: the command name must be a string" }));

    // Every text of a call is carried with its length: a NUL inside a name, an argument text or a
    // header ends nothing, so a granted name with a NUL after it is another name.
    await check("nul_in_command", async () =>
        same(await rejection(bridge.invoke("echo\u0000")),
             { rejected: "Command echo\u0000 not found" }));
    await check("nul_in_raw_command", async () =>
        same(await rejection(bridge.invoke("echo_bytes\u0000", {}, { body: new Uint8Array([1]) })),
             { rejected: "Command echo_bytes\u0000 not found" }));
    // A lone surrogate has no UTF-8 form: such a text is refused, never read as another text. In
    // arguments sent through invoke, JSON.stringify has written it as an escape, which reaches the
    // shell as it is (and the command road's strict reader refuses it there).
    await check("lone_surrogates", async () => {
        const answers = await Promise.all([
            rejection(bridge.invoke("echo\uD800")),
            rejection(bridge.invoke("echo_bytes\uDC00", {}, { body: new Uint8Array([1]) })),
            bridge.invoke("describe", { x: "\uD800" }),
        ]);
        return same(answers, [
            { rejected: "invalid IPC message: `command` is not well-formed Unicode text" },
            { rejected: "invalid IPC message: `command` is not well-formed Unicode text" },
            { command: "describe", args: '{"x":"\\ud800"}', headers: [] },
        ]);
    });

    // A long text goes in pieces, read one per turn of the shell's loop and put together in order;
    // a surrogate pair at a piece's end stays whole. One message's pieces are joined as they come.
    await check("arguments_in_pieces", async () => {
        const piece = 256 * 1024;
        // The pair's first half would be a piece's last character ('{"big":"' comes first).
        const big = "y".repeat(piece - 1 - 8) + "\u{1F600}" + "z".repeat(2 * piece);
        const echoed = await bridge.invoke("echo", { big });
        return same(echoed.big === big, true);
    });
    // A long raw body goes in pieces and comes back whole, every byte in its place.
    await check("raw_bytes_in_pieces", async () => {
        const long = new Uint8Array(3 * 1024 * 1024 + 5);
        for (let i = 0; i < long.length; i += 1) long[i] = (i * 13 + 1) & 0xff;
        return bytesEqual(await bridge.invoke("echo_bytes", {}, { body: long }), long);
    });
    // A body much longer than what the shell keeps unread: the page's half waits while the
    // command reads none of it, then sends the rest as it reads.
    await check("raw_bytes_held_back_until_read", async () => {
        const long = new Uint8Array(12 * 1024 * 1024 + 3);
        for (let i = 0; i < long.length; i += 1) long[i] = (i * 7 + 5) & 0xff;
        return bytesEqual(await bridge.invoke("held_body", {}, { body: long }), long);
    });
    // A long answer, and a long event, are taken in pieces and arrive whole.
    await check("long_answer_and_event", async () => {
        const heard = new Promise((resolve) => {
            const stop = bridge.listen("tavro://long-test", ({ payload }) => {
                stop();
                resolve(payload);
            });
        });
        const answer = await bridge.invoke("long_echo", { n: 3 * 1024 * 1024 });
        const payload = await heard;
        const whole = (text) => typeof text === "string" && text.length === 3 * 1024 * 1024 &&
            text[0] === "<" && text[text.length - 1] === ">" && text.indexOf("é") === 1;
        return same([whole(answer), whole(payload)], [true, true]);
    });
    await check("world_checks", async () => same(await bridge.invoke("run_world_checks"), true));
    await check("huge_arguments_refused_early", async () => {
        const outcome = await rejection(bridge.invoke("echo", { big: "y".repeat(64 * 1024 * 1024) }));
        return typeof outcome.rejected === "string" && /too large/.test(outcome.rejected)
            ? true : JSON.stringify(outcome).slice(0, 200);
    });

    await check("concurrent_calls", async () => {
        const count = 3000;
        const calls = [];
        for (let i = 0; i < count; i += 1) calls.push(bridge.invoke(i % 2 ? "echo" : "thread_echo", { i }));
        const answers = await Promise.all(calls);
        for (let i = 0; i < count; i += 1) {
            if (!answers[i] || answers[i].i !== i) return "answer " + i + " is " + JSON.stringify(answers[i]);
        }
        return true;
    });

    await check("events", async () => {
        const seen = [];
        const stop = bridge.listen("tavro://test", (message) => seen.push(message));
        const removed = bridge.listen("tavro://test", () => seen.push("removed listener ran"));
        removed();
        removed();
        const arrived = new Promise((resolve) => {
            bridge.listen("tavro://test", () => resolve());
        });
        await bridge.invoke("emit_test_event");
        await Promise.race([arrived, new Promise((resolve) => setTimeout(resolve, 30000))]);
        stop();
        if (seen.length !== 1) return "seen " + JSON.stringify(seen);
        const message = seen[0];
        if (message.event !== "tavro://test") return "event " + message.event;
        if (Object.getPrototypeOf(message.payload) !== Object.prototype) return "prototype replaced";
        if (!Object.prototype.hasOwnProperty.call(message.payload, "__proto__")) return "own __proto__ lost";
        return same(message.payload.n, 5);
    });

    await check("window_open_is_null", async () => same(window.open("https://example.com/popup"), null));
    await check("external_link_stays", async () => {
        const before = location.href;
        document.getElementById("external").click();
        await new Promise((resolve) => setTimeout(resolve, 500));
        return same(location.href, before);
    });

    await bridge.invoke("report", { results });
})();
