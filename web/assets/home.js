/* The index and not-found pages: where the page runs and which address was asked for. */
(function () {
    "use strict";

    function show() {
        const where = document.getElementById("where");
        if (where) {
            where.textContent = window.Tavro.inShell
                ? `Running inside the shell (${window.Tavro.os}).`
                : "Not running inside the shell.";
        }
        const location = document.getElementById("location");
        if (location) location.textContent = window.location.pathname + window.location.search;
    }

    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", show);
    } else {
        show();
    }
})();
