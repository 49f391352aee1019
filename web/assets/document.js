/*
 * The document pages (w/docs, w/sheets, w/books): one document per window, named by the "id" of
 * the address. The text stays in the page's local storage; "Save a copy" hands its bytes to the
 * shell's save_file, and "Show in folder" reveals the saved file.
 */
(function () {
    "use strict";

    const Tavro = window.Tavro;
    const $ = (selector) => document.querySelector(selector);
    const page = document.body.dataset.page;
    const id = new URLSearchParams(window.location.search).get("id") || "untitled";
    const storageKey = `tavro:${page}:${id}`;

    // Each kind of document: how it is drawn, read back and saved.
    const KINDS = {
        docs: {
            extension: "txt",
            type: "text/plain",
            build(surface, saved) {
                const editor = document.createElement("textarea");
                editor.className = "editor";
                editor.placeholder = "Start writing…";
                editor.value = saved || "";
                surface.append(editor);
                return () => editor.value;
            },
        },
        sheets: {
            extension: "csv",
            type: "text/csv",
            build(surface, saved) {
                const rows = 12;
                const columns = "ABCDEF";
                const cells = saved ? JSON.parse(saved) : {};
                const table = document.createElement("table");
                table.className = "sheet";
                const head = table.createTHead().insertRow();
                head.append(document.createElement("th"));
                for (const c of columns) {
                    const th = document.createElement("th");
                    th.textContent = c;
                    head.append(th);
                }
                const body = table.createTBody();
                for (let r = 1; r <= rows; ++r) {
                    const row = body.insertRow();
                    const th = document.createElement("th");
                    th.textContent = String(r);
                    row.append(th);
                    for (const c of columns) {
                        const input = document.createElement("input");
                        input.dataset.cell = `${c}${r}`;
                        input.value = cells[`${c}${r}`] || "";
                        row.insertCell().append(input);
                    }
                }
                surface.append(table);
                return () => {
                    const out = {};
                    for (const input of table.querySelectorAll("input")) {
                        if (input.value) out[input.dataset.cell] = input.value;
                    }
                    return JSON.stringify(out);
                };
            },
            exported(saved) {
                const cells = JSON.parse(saved || "{}");
                const lines = [];
                for (let r = 1; r <= 12; ++r) {
                    lines.push("ABCDEF".split("").map((c) => csvField(cells[`${c}${r}`] || ""))
                        .join(","));
                }
                return lines.join("\n") + "\n";
            },
        },
        books: {
            extension: "csv",
            type: "text/csv",
            build(surface, saved) {
                const entries = saved ? JSON.parse(saved) : [
                    { date: new Date().toISOString().slice(0, 10), text: "Opening balance", amount: "0.00" },
                ];
                const table = document.createElement("table");
                table.className = "ledger";
                table.innerHTML = "<thead><tr><th>Date</th><th>Entry</th><th class=\"amount\">Amount</th></tr></thead>";
                const body = table.createTBody();
                const total = document.createElement("p");
                total.className = "mono";
                const addRow = (entry) => {
                    const row = body.insertRow();
                    for (const [field, cls] of [["date", ""], ["text", ""], ["amount", "amount"]]) {
                        const input = document.createElement("input");
                        input.dataset.field = field;
                        input.value = entry[field] || "";
                        input.addEventListener("input", sum);
                        const cell = row.insertCell();
                        cell.className = cls;
                        cell.append(input);
                    }
                };
                const read = () => [...body.rows].map((row) => Object.fromEntries(
                    [...row.querySelectorAll("input")].map((i) => [i.dataset.field, i.value])));
                function sum() {
                    const cents = read().reduce((acc, e) => acc + Math.round(Number(e.amount) * 100 || 0), 0);
                    total.textContent = `Balance ${(cents / 100).toFixed(2)}`;
                }
                entries.forEach(addRow);
                const add = document.createElement("button");
                add.type = "button";
                add.textContent = "Add entry";
                add.addEventListener("click", () => addRow({ date: "", text: "", amount: "" }));
                surface.append(table, total, add);
                sum();
                return () => JSON.stringify(read());
            },
            exported(saved) {
                const rows = JSON.parse(saved || "[]");
                return ["date,entry,amount", ...rows.map((e) =>
                    [e.date, e.text, e.amount].map(csvField).join(","))].join("\n") + "\n";
            },
        },
    };

    function csvField(value) {
        return /[",\n]/.test(value) ? `"${value.replaceAll("\"", "\"\"")}"` : value;
    }

    function log(entry) {
        const item = document.createElement("li");
        item.innerHTML = "<span class=\"time\"></span><span class=\"kind\"></span><span class=\"body\"></span>";
        item.children[0].textContent = entry.at.toLocaleTimeString();
        item.children[1].textContent = entry.kind;
        item.children[1].className = `kind ${entry.kind}`;
        item.children[2].textContent = `${entry.command}  ${Tavro.describe(entry.value)}`;
        $("#log").prepend(item);
    }

    async function boot() {
        const kind = KINDS[page];
        if (!kind) return;
        Tavro.observe(log);
        $("#doc-id").textContent = id;
        $("#doc-title").textContent = `${document.title} · ${id}`;
        const read = kind.build($("#surface"), localStorage.getItem(storageKey));
        document.addEventListener("input", () => localStorage.setItem(storageKey, read()));

        let savedPath = null;
        $("#save").addEventListener("click", async () => {
            localStorage.setItem(storageKey, read());
            const content = kind.exported ? kind.exported(read()) : read();
            const name = `${id}.${kind.extension}`;
            try {
                savedPath = await Tavro.call("save_file", {}, {
                    headers: { "x-tavro-file-name": encodeURIComponent(name) },
                    body: new TextEncoder().encode(content),
                });
                $("#saved-path").textContent = savedPath === null ? "not saved (cancelled)" : savedPath;
                $("#reveal").disabled = savedPath === null;
            } catch (_) {
                // shown in the log
            }
        });
        $("#reveal").addEventListener("click", () => {
            if (savedPath) Tavro.call("reveal_file", { path: savedPath }).catch(() => {});
        });

        const where = $("#where");
        if (!Tavro.inShell) {
            $("#not-in-shell").hidden = false;
            $("#save").disabled = true;
            where.textContent = "not running inside the shell";
            where.className = "pill warn";
            return;
        }
        where.textContent = `inside the shell · ${Tavro.os}`;
        where.className = "pill ok";
        try {
            const mode = await Tavro.call("get_current_mode");
            $("#mode").textContent = `mode ${mode}`;
            $("#mode").className = mode === "cloud" ? "pill ok" : "pill";
        } catch (_) {
            // shown in the log
        }
        try {
            const session = await Tavro.call("restore_session");
            $("#session").textContent = session ? session.status : "—";
        } catch (_) {
            // shown in the log
        }
    }

    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", boot);
    } else {
        boot();
    }
})();
