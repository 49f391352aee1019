/*
 * Runs in the shell's own script world, beside the bridge's shell half, as only that half can
 * (the test program runs it there when the page asks): posts to the message handler every shape a
 * broken half could, and reports each outcome through a call of its own ("world_report"). Each
 * check answers true or a text saying what it saw instead.
 */
(async function () {
    "use strict";
    const handler = window.webkit.messageHandlers.ipc;
    const url = location.href;
    const results = {};

    function same(actual, expected) {
        const a = JSON.stringify(actual);
        const e = JSON.stringify(expected);
        return a === e ? true : "got " + a + ", expected " + e;
    }

    async function check(name, body) {
        try {
            results[name] = await body();
        } catch (error) {
            results[name] = "threw " + (error && error.message ? error.message : JSON.stringify(error));
        }
    }

    // A call's answer is its envelope's text; a piece's or a take's is a value of its own.
    const post = async (message) => {
        const reply = await handler.postMessage(message);
        return typeof reply === "string" ? JSON.parse(reply) : reply;
    };
    const refused = (text) => ({ ok: false, error: "invalid IPC message: " + text });

    // Every text of a call is carried with its length: a NUL inside a name, an argument text or a
    // header ends nothing.
    await check("nul_in_texts", async () => same(await post({
        command: "describe",
        url,
        args: "{}\u0000{}",
        headers: [["x-a\u0000b", "v\u0000w"], ["x-plain", "\u0000"]],
    }), {
        ok: true,
        value: { command: "describe", args: "{}\u0000{}",
                 headers: [["x-a\u0000b", "v\u0000w"], ["x-plain", "\u0000"]] },
    }));

    // A lone surrogate has no UTF-8 form: such a text is refused, never read as another text.
    await check("lone_surrogates", async () => {
        const answers = await Promise.all([
            post({ command: "describe", url, args: "\uD800" }),
            post({ command: "describe", url, args: ["{}", "\uDC00x"] }),
            post({ command: "describe", url, args: "{}", headers: [["\uDC00x", "v"]] }),
            post({ command: "describe", url, args: "{}", headers: [["x-a", "\uD800v"]] }),
            post({ command: "describe", url: "app://localhost/\uD800", args: "{}" }),
        ]);
        const illFormed = (text) => refused(text + " is not well-formed Unicode text");
        return same(answers, [
            illFormed("`args`"), illFormed("`args`"), illFormed("a header name"),
            illFormed("header `x-a`"), illFormed("`url`"),
        ]);
    });

    // One message's pieces are joined as they come.
    await check("arguments_in_pieces", async () => {
        const joined = await post({ command: "describe", url, args: ['{"a":', "1}"] });
        return same(joined.value && joined.value.args, '{"a":1}');
    });

    await check("garbage_number", async () => same(await post(42),
        refused("expected an object with `command`, `args` and `headers`")));
    await check("garbage_types", async () => {
        const answers = await Promise.all([
            post({ command: 5, url, args: "{}" }),
            post({ command: "echo", url, args: {} }),
            post({ command: "echo", url, args: [1] }),
            post({ command: "echo", url, args: new TextEncoder().encode("{}") }),
            post({ command: "echo", url, args: "{}", headers: { x: "1" } }),
            post({ command: "echo", url, args: "{}", headers: [["x", 1]] }),
            post({ command: "echo", url, args: "{}", headers: ["x", "1"] }),
            post({ command: "x".repeat(1025), url, args: "{}" }),
            post({ command: "echo", url, args: "x".repeat(256 * 1024 + 1) }),
            post({ command: "echo", args: "{}" }),
            post({ command: "echo", url: 7, args: "{}" }),
            post({ command: "echo", url: "x".repeat(64 * 1024 + 1), args: "{}" }),
            post({ command: "echo", url, args: "{}", body: 3, stream: 1 }),
            post({ command: "echo", url, body: -1, stream: 1 }),
            post({ command: "echo", url, body: 1.5, stream: 1 }),
            post({ command: "echo", url, body: "3", stream: 1 }),
            post({ command: "echo", url, body: 3, stream: 0 }),
            post({ command: "echo", url, body: 3 }),
            post({ take: "1" }),
            post({ take: -1 }),
            post({ stream: 1, piece: 5 }),
            post({ stream: 1, piece: "not base64!" }),
            post({ stream: 1, piece: "A".repeat(256 * 1024 + 4) }),
            post([1, 2]),
        ]);
        const ok = answers.every((x) => x && x.ok === false && typeof x.error === "string" &&
                                        x.error.startsWith("invalid IPC message: "));
        return ok ? true : JSON.stringify(answers).slice(0, 2000);
    });
    // Capped before anything of them is read: more headers than the cap, however they look.
    await check("too_many_headers", async () => {
        const headers = [];
        for (let i = 0; i < 129; i += 1) headers.push(i);
        return same(await post({ command: "echo", url, args: "{}", headers }),
                    refused("more than 128 headers"));
    });
    await check("huge_arguments", async () => {
        const pieces = new Array(257).fill("x".repeat(256 * 1024));
        const answer = await post({ command: "echo", url, args: pieces });
        return answer && answer.ok === false && /larger than/.test(answer.error)
            ? true : JSON.stringify(answer).slice(0, 200);
    });

    // A raw body: announced with its call, then its pieces, each answered whether to send more.
    const toBase64 = (bytes) => new Uint8Array(bytes).toBase64();
    await check("raw_body_in_pieces", async () => {
        const answer = post({ command: "body_outcome", url, headers: [], body: 6, stream: 1 });
        const more = [await post({ stream: 1, piece: toBase64([1, 2, 3]) }),
                      await post({ stream: 1, piece: toBase64([4, 5, 6]) })];
        return same([more, await answer], [[true, true], { ok: true, value: { bytes: [1, 2, 3, 4, 5, 6] } }]);
    });
    await check("raw_body_empty", async () => same(
        await post({ command: "body_outcome", url, headers: [], body: 0, stream: 2 }),
        { ok: true, value: { bytes: [] } }));
    // A length over the command's limit is refused at once, before any piece is taken.
    await check("raw_body_over_its_limit", async () => {
        const answer = await post({ command: "capped", url, headers: [], body: 1025, stream: 3 });
        const more = await post({ stream: 3, piece: toBase64([1]) });
        return same([answer, more], [{ ok: false, error: "capped: too large" }, false]);
    });
    await check("raw_body_longer_than_announced", async () => {
        const answer = post({ command: "body_outcome", url, headers: [], body: 2, stream: 4 });
        const more = await post({ stream: 4, piece: toBase64([1, 2, 3]) });
        return same([more, await answer], [false, { ok: false,
            error: "body: the body is longer than its announced length" }]);
    });
    await check("raw_body_stream_twice", async () => {
        const first = post({ command: "body_outcome", url, headers: [], body: 1, stream: 5 });
        const second = await post({ command: "body_outcome", url, headers: [], body: 1, stream: 5 });
        await post({ stream: 5, piece: toBase64([9]) });
        return same([second, await first], [{ ok: false, error: "ipc: a body's stream came twice" },
                                              { ok: true, value: { bytes: [9] } }]);
    });
    await check("piece_of_no_stream", async () => same(
        await post({ stream: 99, piece: toBase64([1]) }), false));
    await check("take_of_no_text", async () => same(await post({ take: 12345 }), null));

    await handler.postMessage({ command: "world_report", url, args: JSON.stringify({ results }),
                                headers: [] });
})();
