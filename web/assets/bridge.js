/*
 * The page's side of the bridge, as every page of this front end uses it.
 *
 * It wraps the shell's contract (window.__TAVRO__: os, invoke, listen; see docs/ipc.md) so that
 * every call, answer and event can be shown in a log, and so that a page opened in an ordinary
 * browser says plainly that it is not running inside the shell instead of failing.
 */
(function () {
    "use strict";

    const native = window.__TAVRO__;
    const inShell = Boolean(native && typeof native.invoke === "function" &&
                            typeof native.listen === "function");

    // Every event the shell emits to the front end.
    const EVENTS = [
        "web-bundle-ready",
        "shell-update-ready",
        "tavro://download",
        "tavro://toast-click",
        "tavro://menu",
        "tavro://navigate",
        "tavro://identity-callback",
        "tavro://ws",
        "tavro://ws-bin",
        "tavro://ws-status",
    ];

    const observers = [];

    function notify(entry) {
        entry.at = new Date();
        for (const observer of observers) {
            try {
                observer(entry);
            } catch (error) {
                console.error("tavro: a log observer failed", error);
            }
        }
    }

    function notInShell() {
        return Promise.reject("not running inside the shell");
    }

    // invoke(command, args, { headers, body }) with every step reported to the observers.
    async function call(command, args = {}, options = undefined) {
        notify({ kind: "call", command, value: options && options.body !== undefined
            ? { headers: options.headers || {}, body: options.body } : args });
        if (!inShell) {
            notify({ kind: "error", command, value: "not running inside the shell" });
            return notInShell();
        }
        try {
            const result = await native.invoke(command, args, options);
            notify({ kind: "ok", command, value: result });
            return result;
        } catch (error) {
            notify({ kind: "error", command, value: error });
            throw error;
        }
    }

    // listen(event, handler) → a promise of the unlisten function; handler receives the payload.
    async function listen(event, handler) {
        if (!inShell) return () => {};
        return native.listen(event, (message) => {
            const payload = message ? message.payload : undefined;
            notify({ kind: "event", command: event, value: payload });
            handler(payload);
        });
    }

    function observe(observer) {
        observers.push(observer);
    }

    // A short, readable text for any answer: JSON, byte answers, error records.
    function describe(value) {
        if (value === undefined) return "undefined";
        if (value instanceof ArrayBuffer) return `ArrayBuffer (${value.byteLength} bytes)`;
        if (ArrayBuffer.isView(value)) return `${value.constructor.name} (${value.byteLength} bytes)`;
        if (value instanceof Error) return `${value.name}: ${value.message}`;
        try {
            return JSON.stringify(value);
        } catch (_) {
            return String(value);
        }
    }

    window.Tavro = Object.freeze({
        inShell,
        os: inShell ? String(native.os) : null,
        EVENTS,
        call,
        listen,
        observe,
        describe,
    });
})();
