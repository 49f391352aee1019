/*
 * Runs against the shell's bridge inside the GTK backend and reports every outcome to the test
 * program through invoke("report", {results}). Each check answers true or a text saying what it
 * saw instead, so a failure in the test names the difference.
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

    const handler = window.webkit.messageHandlers.ipc;
    // The page writing to the message handler directly, as a broken or hostile page could.
    const post = async (message) => JSON.parse(await handler.postMessage(message));

    await check("os", async () => same(bridge.os, "linux"));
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
    await check("nul_in_texts", async () => {
        const answer = await post({
            command: "describe",
            args: "{}\u0000{}",
            headers: [["x-a\u0000b", "v\u0000w"], ["x-plain", "\u0000"]],
        });
        return same(answer, {
            ok: true,
            value: { command: "describe", args: "{}\u0000{}",
                     headers: [["x-a\u0000b", "v\u0000w"], ["x-plain", "\u0000"]] },
        });
    });

    // A lone surrogate has no UTF-8 form: such a text is refused, never read as another text. In
    // arguments sent through invoke, JSON.stringify has written it as an escape, which reaches the
    // shell as it is (and the command road's strict reader refuses it there).
    await check("lone_surrogates", async () => {
        const answers = await Promise.all([
            rejection(bridge.invoke("echo\uD800")),
            rejection(bridge.invoke("echo_bytes\uDC00", {}, { body: new Uint8Array([1]) })),
            post({ command: "describe", args: "\uD800" }),
            post({ command: "describe", args: ["{}", "\uDC00x"] }),
            post({ command: "describe", args: "{}", headers: [["\uDC00x", "v"]] }),
            post({ command: "describe", args: "{}", headers: [["x-a", "\uD800v"]] }),
            bridge.invoke("describe", { x: "\uD800" }),
        ]);
        const refused = (text) => ({ ok: false, error: "invalid IPC message: " + text +
                                     " is not well-formed Unicode text" });
        return same(answers, [
            { rejected: "invalid IPC message: `command` is not well-formed Unicode text" },
            { rejected: "invoke: the command name is not well-formed Unicode text" },
            refused("`args`"),
            refused("`args`"),
            refused("a header name"),
            refused("header `x-a`"),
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
        const joined = await post({ command: "describe", args: ['{"a":', "1}"] });
        return same([echoed.big === big, joined.value && joined.value.args], [true, '{"a":1}']);
    });

    await check("garbage_number", async () => {
        const answer = await post(42);
        return answer && answer.ok === false && /expected an object/.test(answer.error)
            ? true : JSON.stringify(answer);
    });
    await check("garbage_types", async () => {
        const answers = await Promise.all([
            post({ command: 5, args: "{}" }),
            post({ command: "echo", args: {} }),
            post({ command: "echo", args: [1] }),
            post({ command: "echo", args: new TextEncoder().encode("{}") }),
            post({ command: "echo", args: "{}", headers: { x: "1" } }),
            post({ command: "echo", args: "{}", headers: [["x", 1]] }),
            post({ command: "echo", args: "{}", headers: ["x", "1"] }),
            post({ command: "x".repeat(1025), args: "{}" }),
            post({ command: "echo", args: "x".repeat(256 * 1024 + 1) }),
            post([1, 2]),
        ]);
        const ok = answers.every((x) => x && x.ok === false && typeof x.error === "string");
        return ok ? true : JSON.stringify(answers).slice(0, 2000);
    });
    // Capped before anything of them is read: more headers than the cap, however they look.
    await check("too_many_headers", async () => {
        const headers = [];
        for (let i = 0; i < 129; i += 1) headers.push(i);
        return same(await post({ command: "echo", args: "{}", headers }),
                    { ok: false, error: "invalid IPC message: more than 128 headers" });
    });
    await check("huge_arguments", async () => {
        const pieces = new Array(257).fill("x".repeat(256 * 1024));
        const answer = await post({ command: "echo", args: pieces });
        return answer && answer.ok === false && /larger than/.test(answer.error)
            ? true : JSON.stringify(answer).slice(0, 200);
    });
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
