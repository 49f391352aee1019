// The shell's entry point. The desktop window, the command road and the features are assembled here
// as they land; until the window exists this program says what it has instead of pretending.
#include <cstdio>

int main() {
    std::fputs(
        "tavro 0.1.13: the desktop window is not built yet.\n"
        "This build holds the base library only (errors, strict JSON, WHATWG URLs, base64, crypto,\n"
        "text, atomic files, time, diagnostics); run scripts/test.sh to exercise it.\n",
        stdout);
    return 0;
}
