/*
 * The shell console: the live state of the shell, a button for every command, and a log of every
 * call, answer and event. It uses only the page contract (through bridge.js).
 */
(function () {
    "use strict";

    const Tavro = window.Tavro;
    const $ = (selector) => document.querySelector(selector);

    // Every command the front end may call, grouped as the console shows them, with the arguments
    // a click sends (editable in the row). `raw` commands send bytes with headers instead.
    const COMMANDS = [
        ["Web bundle", [
            ["web_bundle_status", {}],
            ["web_bundle_check_now", {}],
            ["web_bundle_booted", {}],
            ["web_bundle_apply", {}],
        ]],
        ["Shell update", [
            ["shell_update_status", {}],
            ["shell_update_apply", {}],
        ]],
        ["Cloud mode and connection", [
            ["get_current_mode", {}],
            ["set_mode", { mode: "cloud", config: {} }],
            ["start_ws", { sid: "console", auth: "" }],
            ["ws_send", { text: "ping" }],
            ["stop_ws", {}],
            ["cloud_api_bytes", null, {
                headers: { "tavro-request": JSON.stringify({ target: "api", method: "GET",
                    path: "/pq/advert", headers: {}, timeout_ms: 10000, idempotent: true }) },
                body: "",
            }],
        ]],
        ["Sign-in and session", [
            ["identity_sign_in_prepare", { create: false }],
            ["identity_sign_in_start", { answer: {} }],
            ["identity_sign_in_finish", { flow: "" }],
            ["identity_forget", {}],
            ["restore_session", {}],
            ["persist_session", { jwt: "" }],
            ["clear_session", { pending: false }],
        ]],
        ["Routes, windows and files", [
            ["take_pending_route", {}],
            ["open_doc_window", { page: "docs", id: "welcome" }],
            ["window_focused", {}],
            ["save_file", null, { headers: { "x-tavro-file-name": "tavro-console.txt" },
                body: "Saved from the Tavro shell console.\n" }],
            ["reveal_file", { path: "" }],
            ["show_toast", { title: "Tavro", body: "Hello from the console", sound: false,
                target: "/channel/" }],
            ["leave_app", {}],
        ]],
        ["Badge and attention", [
            ["set_unread_badge", { count: 3 }],
            ["request_attention", { critical: false }],
            ["request_attention_clear", {}],
        ]],
        ["Device keys", [
            ["dk_ensure", {}],
            ["dk_store_put", { name: "console", value: "hello" }],
            ["dk_store_get", { name: "console" }],
            ["dk_store_delete", { name: "console" }],
            ["dk_wrap", { data: "aGVsbG8=", aad: "" }],
            ["dk_unwrap", { data: "", aad: "" }],
            ["dk_reset_wrapping_key", {}],
            ["dk_destroy", {}],
            ["dk_passkey_prf_supported", {}],
            ["dk_passkey_prf", { request: { rpId: "localhost", allowCredentials: [] } }],
        ]],
        ["Passkeys", [
            ["passkey_inapp_supported", {}],
            ["passkey_create", { requestJson: "{}" }],
            ["passkey_get", { requestJson: "{}" }],
        ]],
        ["Push and share", [
            ["push_register", {}],
            ["push_unregister", {}],
            ["push_set_tags", { entries: [] }],
            ["push_take_launch_target", {}],
            ["share_kit", { mode: "text", text: "Tavro", fileName: "" }],
        ]],
    ];

    // ---- Live state -------------------------------------------------------------------------

    const state = {
        bundle: null,
        shellUpdate: null,
        mode: null,
        cloudAnswer: null,
        signIn: "idle",
        session: null,
        pendingRoute: null,
        badge: 0,
        ws: null,
        wsFrames: { text: 0, binary: 0 },
        wsLast: null,
    };

    function text(value) {
        if (value === null || value === undefined || value === "") return "—";
        if (typeof value === "object") return Tavro.describe(value);
        return String(value);
    }

    function setFacts(id, facts) {
        const list = $(id);
        list.replaceChildren();
        for (const [name, value] of facts) {
            const dt = document.createElement("dt");
            dt.textContent = name;
            const dd = document.createElement("dd");
            dd.textContent = text(value);
            list.append(dt, dd);
        }
    }

    function render() {
        const bundle = state.bundle || {};
        setFacts("#bundle-facts", [
            ["installed", bundle.installed],
            ["pending", bundle.pending],
            ["last check", bundle.last_check],
            ["last error", bundle.last_error],
            ["shell update needed", bundle.shell_update_needed],
        ]);
        const update = state.shellUpdate;
        setFacts("#update-facts", [
            ["status", update ? update.kind : "no update known"],
            ["version", update && update.version],
            ["download", update && update.url],
        ]);
        const answer = state.cloudAnswer;
        setFacts("#cloud-facts", [
            ["mode", state.mode],
            ["socket", state.ws],
            ["frames", state.wsFrames.text + state.wsFrames.binary > 0
                ? `${state.wsFrames.text} text · ${state.wsFrames.binary} binary` : null],
            ["last frame", state.wsLast],
            ["last answer", answer && (answer.error ||
                `${answer.status} · ${answer.type || "no type"} · ${answer.size} bytes`)],
            ["answer bytes", answer && answer.preview],
        ]);
        setFacts("#session-facts", [
            ["sign-in", state.signIn],
            ["session", state.session && state.session.status],
        ]);
        setFacts("#route-facts", [
            ["pending route", state.pendingRoute],
            ["badge", state.badge],
        ]);
    }

    // The byte bridge's answer: a 4-byte big-endian length N, N bytes of JSON
    // {"content_type", "status"}, then the body (docs/ipc.md).
    function readFrame(buffer) {
        if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 4) {
            return { error: "not a framed answer" };
        }
        const length = new DataView(buffer).getUint32(0);
        if (4 + length > buffer.byteLength) return { error: "the frame's header is cut short" };
        let header;
        try {
            header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
        } catch (_) {
            return { error: "the frame's header is not JSON" };
        }
        const body = new Uint8Array(buffer, 4 + length);
        const shown = Array.from(body.subarray(0, 16), (b) => b.toString(16).padStart(2, "0"));
        return {
            status: header.status,
            type: header.content_type,
            size: body.byteLength,
            preview: shown.join(" ") + (body.byteLength > 16 ? " …" : ""),
        };
    }

    // A received frame as the cloud card shows it: the text, or the size and first bytes.
    function describeText(text) {
        return `text: ${text.length > 60 ? text.slice(0, 60) + "…" : text}`;
    }

    function describeBinary(base64) {
        let bytes;
        try {
            bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        } catch (_) {
            return "binary: not base64";
        }
        const shown = Array.from(bytes.subarray(0, 16), (b) => b.toString(16).padStart(2, "0"));
        return `binary: ${bytes.byteLength} bytes · ${shown.join(" ")}${bytes.byteLength > 16 ? " …" : ""}`;
    }

    // Calls whose answers the state cards show; errors are already in the log.
    async function refresh(command, apply, args = {}) {
        try {
            apply(await Tavro.call(command, args));
        } catch (_) {
            // shown in the log
        }
        render();
    }

    const refreshers = {
        web_bundle_status: () => refresh("web_bundle_status", (v) => { state.bundle = v; }),
        shell_update_status: () => refresh("shell_update_status", (v) => { state.shellUpdate = v; }),
        get_current_mode: () => refresh("get_current_mode", (v) => { state.mode = v; }),
        take_pending_route: () => refresh("take_pending_route", (v) => {
            if (v !== null) state.pendingRoute = v;
        }),
    };

    // After a command from the table, the cards it touches are read again.
    function afterCommand(command, args, result) {
        switch (command) {
            case "web_bundle_status":
            case "web_bundle_check_now":
                state.bundle = result;
                break;
            case "shell_update_status":
                state.shellUpdate = result;
                break;
            case "get_current_mode":
                state.mode = result;
                break;
            case "cloud_api_bytes":
                state.cloudAnswer = readFrame(result);
                break;
            case "set_mode":
                refreshers.get_current_mode();
                break;
            case "take_pending_route":
                state.pendingRoute = result;
                break;
            case "set_unread_badge":
                state.badge = args.count;
                break;
            case "identity_sign_in_prepare":
                state.signIn = "prepared";
                break;
            case "identity_sign_in_start":
                state.signIn = result && result.verification_code
                    ? `waiting for the browser (code ${result.verification_code})` : "started";
                break;
            case "identity_sign_in_finish":
                state.signIn = "finished";
                break;
            case "identity_forget":
                state.signIn = "idle";
                break;
            case "restore_session":
                state.session = result;
                break;
            case "persist_session":
                state.session = { status: "ok" };
                break;
            case "clear_session":
                state.session = { status: args.pending ? "pending" : "none" };
                break;
            default:
                return;
        }
        render();
    }

    // ---- Command table ----------------------------------------------------------------------

    function encodeBody(body) {
        return typeof body === "string" ? new TextEncoder().encode(body) : body;
    }

    function commandRow(name, args, raw) {
        const row = document.createElement("div");
        row.className = "command-row";
        const button = document.createElement("button");
        button.type = "button";
        button.textContent = name;
        button.disabled = !Tavro.inShell;
        const input = document.createElement("textarea");
        input.spellcheck = false;
        input.value = JSON.stringify(raw ? raw : args);
        input.title = raw ? "{ headers, body }: the body is sent as UTF-8 bytes" : "arguments (JSON)";
        button.addEventListener("click", async () => {
            let value;
            try {
                value = JSON.parse(input.value || "{}");
            } catch (error) {
                log({ kind: "error", command: name, value: `arguments are not JSON: ${error.message}`,
                      at: new Date() });
                return;
            }
            try {
                const result = raw
                    ? await Tavro.call(name, {}, { headers: value.headers || {},
                                                   body: encodeBody(value.body || "") })
                    : await Tavro.call(name, value);
                afterCommand(name, raw ? {} : value, result);
            } catch (_) {
                // shown in the log
            }
        });
        row.append(button, input);
        return row;
    }

    function buildCommands() {
        const host = $("#commands");
        for (const [group, commands] of COMMANDS) {
            const heading = document.createElement("div");
            heading.className = "command-group";
            heading.textContent = group;
            host.append(heading);
            for (const [name, args, raw] of commands) host.append(commandRow(name, args, raw));
        }
    }

    // ---- Log --------------------------------------------------------------------------------

    const LOG_LIMIT = 500;

    function log(entry) {
        const list = $("#log");
        $("#log-empty").hidden = true;
        const item = document.createElement("li");
        const time = document.createElement("span");
        time.className = "time";
        time.textContent = entry.at.toLocaleTimeString();
        const kind = document.createElement("span");
        kind.className = `kind ${entry.kind}`;
        kind.textContent = entry.kind;
        const body = document.createElement("span");
        body.className = "body";
        body.textContent = `${entry.command}  ${Tavro.describe(entry.value)}`;
        item.append(time, kind, body);
        list.prepend(item);
        while (list.children.length > LOG_LIMIT) list.lastElementChild.remove();
    }

    // ---- Events -----------------------------------------------------------------------------

    async function listenToEverything() {
        const handlers = {
            "web-bundle-ready": () => refreshers.web_bundle_status(),
            "shell-update-ready": (status) => { state.shellUpdate = status; render(); },
            "tavro://navigate": (route) => {
                state.pendingRoute = route;
                render();
                // The route was also stored for a page that was not listening yet; take it.
                refreshers.take_pending_route();
            },
            "tavro://identity-callback": () => { state.signIn = "browser returned"; render(); },
            "tavro://ws-status": (status) => {
                state.ws = status ? `${status.status} (#${status.conn})` : null;
                render();
            },
            "tavro://ws": (text) => {
                state.wsFrames.text += 1;
                state.wsLast = describeText(String(text));
                render();
            },
            "tavro://ws-bin": (base64) => {
                state.wsFrames.binary += 1;
                state.wsLast = describeBinary(String(base64));
                render();
            },
        };
        for (const event of Tavro.EVENTS) {
            await Tavro.listen(event, handlers[event] || (() => {}));
        }
    }

    // ---- Boot -------------------------------------------------------------------------------

    async function boot() {
        Tavro.observe(log);
        buildCommands();
        render();
        $("#clear-log").addEventListener("click", () => {
            $("#log").replaceChildren();
            $("#log-empty").hidden = false;
        });
        for (const button of document.querySelectorAll("[data-refresh]")) {
            button.disabled = !Tavro.inShell;
            button.addEventListener("click", () => refreshers[button.dataset.refresh]());
        }

        const where = $("#where");
        if (!Tavro.inShell) {
            $("#not-in-shell").hidden = false;
            where.textContent = "not running inside the shell";
            where.className = "pill warn";
            $("#boot").remove();
            return;
        }
        where.textContent = `inside the shell · ${Tavro.os}`;
        where.className = "pill ok";

        await listenToEverything();
        // This front end has loaded and can take events: confirm the boot to the shell.
        try {
            const confirmed = await Tavro.call("web_bundle_booted");
            $("#boot").textContent = confirmed ? "boot confirmed" : "boot noted";
            $("#boot").className = "pill ok";
        } catch (_) {
            $("#boot").textContent = "boot not confirmed";
            $("#boot").className = "pill bad";
        }
        await Promise.all([
            refreshers.web_bundle_status(),
            refreshers.shell_update_status(),
            refreshers.get_current_mode(),
            refreshers.take_pending_route(),
            refresh("restore_session", (v) => { state.session = v; }),
        ]);
    }

    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", boot);
    } else {
        boot();
    }
})();
