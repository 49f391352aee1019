// A program that uses the HTTP client, linked as a GTK or WebKitGTK program's flags link one
// (--export-dynamic: every global symbol goes into its dynamic symbol table). Whatever it
// exports, a library the process loads later may bind its own calls to.
#include "net/http_client.h"

int main() {
    return tavro::net::HttpClient::create({}) ? 0 : 1;
}
