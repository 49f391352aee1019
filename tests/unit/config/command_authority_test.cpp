// The resolved command authority of the shipped configuration, and the check every page call
// passes.
#include "config/command_authority.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/application_context.h"

namespace tavro::config {
namespace {

// A page address on the application's own origin, used as the default page for allowed.
constexpr std::string_view kPage = "app://localhost/channel/";

const CommandAuthority& authority() {
    // The context is built once, on first use, and shared by every test. Static initialisation
    // runs only once even if several threads reach it together.
    static const ApplicationContext context = [] {
        auto built = generated_context();
        EXPECT_TRUE(built) << built.error();
        return std::move(built).value();
    }();
    return context.authority;
}

bool allowed(std::string_view command, std::string_view window, std::string_view page = kPage) {
    // The label is passed as both the window and the webview label. Only whether the check
    // succeeds is kept, not its error text.
    return check_call(authority(), command, window, window, page).has_value();
}

std::size_t grants_with_window(std::string_view pattern) {
    std::size_t n = 0;
    // Counts grants, over every command key, whose window pattern text equals the given pattern
    // exactly; it does not count what the pattern would match.
    for (const auto& [key, grants] : authority().allowed_commands()) {
        for (const CommandGrant& grant : grants) {
            for (const GlobPattern& window : grant.windows) n += window.text() == pattern ? 1 : 0;
        }
    }
    return n;
}

// The shipped capabilities resolve to one local grant per command key and window pattern, and
// nothing is denied; a change to the files or the resolution shows here.
TEST(CommandAuthority, ShippedCapabilitiesResolveToOneLocalGrantPerKeyAndWindow) {
    std::size_t plugin_keys = 0;
    std::size_t grants = 0;
    for (const auto& [key, list] : authority().allowed_commands()) {
        plugin_keys += key.starts_with("plugin:") ? 1 : 0;
        grants += list.size();
        for (const CommandGrant& grant : list) {
            EXPECT_EQ(grant.context, CommandGrant::Context::Local) << key;
            EXPECT_EQ(grant.windows.size(), 1u) << key;
            EXPECT_TRUE(grant.webviews.empty()) << key;
            EXPECT_FALSE(grant.scope_id) << key;
        }
    }
    // Of the 146 command keys, 99 are plugin commands. The 146 grants for main and the 114 for
    // doc-* make up all 260 grants, so with one window each, no grant names any other pattern.
    EXPECT_EQ(authority().allowed_commands().size(), 146u);
    EXPECT_EQ(plugin_keys, 99u);
    EXPECT_EQ(grants, 260u);
    EXPECT_EQ(grants_with_window("main"), 146u);
    EXPECT_EQ(grants_with_window("doc-*"), 114u);
    EXPECT_TRUE(authority().denied_commands().empty());
    EXPECT_TRUE(authority().application_commands_guarded());
    EXPECT_EQ(authority().allowed_commands().at("plugin:window|internal_toggle_maximize").size(),
              4u);
}

TEST(CommandAuthority, MainMayCallEveryApplicationCommand) {
    // Every row of the application command table must pass when called from main.
    for (const CommandRow& command : commands::command_table) {
        EXPECT_TRUE(allowed(command.name, "main")) << command.name;
    }
}

// The windows a command may be called from are written once, in the table's window column; the
// capabilities must grant exactly that.
TEST(CommandAuthority, DocumentWindowsMayCallExactlyTheCommandsMarkedForThem) {
    std::vector<std::string_view> marked;
    for (const CommandRow& command : commands::command_table) {
        // The table's window column is the expected answer: only MainAndDocs rows should pass from
        // a document window.
        if (command.windows == WindowAccess::MainAndDocs) marked.push_back(command.name);
    }
    ASSERT_FALSE(marked.empty());
    std::vector<std::string_view> granted;
    for (const CommandRow& command : commands::command_table) {
        // Three document labels, including doc- with nothing after the dash, must all agree. This
        // shows the star in doc-* matches an empty suffix as well as any text.
        const bool docs = allowed(command.name, "doc-docs-x");
        EXPECT_EQ(allowed(command.name, "doc-"), docs) << command.name;
        EXPECT_EQ(allowed(command.name, "doc-sheets-0f3a"), docs) << command.name;
        if (docs) granted.push_back(command.name);
    }
    // Both lists follow table order, so equality also shows that no command outside the marked
    // rows was granted.
    EXPECT_EQ(granted, marked);
}

TEST(CommandAuthority, LabelsThatMatchNoPatternMayCallNothing) {
    // Matching is case-sensitive and whole. A different case, an extra suffix, a trailing space,
    // doc without the dash or an empty label all fail.
    for (std::string_view label :
         {"Main", "MAIN", "main2", "main ", "doc", "Doc-x", "DOC-x", "docs-x", "", "x"}) {
        for (const CommandRow& command : commands::command_table) {
            EXPECT_FALSE(allowed(command.name, label)) << label << " " << command.name;
        }
        // Plugin commands that main or document windows may call are refused to these labels as
        // well.
        EXPECT_FALSE(allowed("plugin:window|start_dragging", label)) << label;
        EXPECT_FALSE(allowed("plugin:event|listen", label)) << label;
    }
}

TEST(CommandAuthority, PagesOfOtherOriginsMayCallNothing) {
    // A page counts only with the app scheme and exactly localhost as host. Another scheme, host,
    // port or user part, an opaque page, or an unparsable string is refused for every command.
    for (std::string_view page :
         {"https://api.example/", "http://localhost/", "app://localhost.evil/", "app://evil/",
          "app://localhost:8080/", "app://user@localhost/", "ipc://localhost/", "about:blank", "",
          "not a url"}) {
        EXPECT_FALSE(allowed("open_doc_window", "main", page)) << page;
        EXPECT_FALSE(allowed("save_file", "doc-docs-x", page)) << page;
        EXPECT_FALSE(allowed("plugin:event|listen", "main", page)) << page;
    }
    // The path, query and fragment play no part, and the address may end right after the host.
    EXPECT_TRUE(allowed("open_doc_window", "main", "app://localhost"));
    EXPECT_TRUE(allowed("open_doc_window", "main", "app://localhost/w/docs/?id=1#x"));
}

TEST(CommandAuthority, NamesAreMatchedExactly) {
    // There is no case folding, trimming, separator swap or prefix change, so each near miss of a
    // real name is refused.
    for (std::string_view name :
         {"OPEN_DOC_WINDOW", "Open_doc_window", "open-doc-window", "open_doc_window ",
          "open_doc_windows", "", "plugin:Window|start_dragging", "plugin:window|Start_dragging",
          "plugin:core:window|start_dragging", "window|start_dragging"}) {
        EXPECT_FALSE(allowed(name, "main")) << name;
    }
}

TEST(CommandAuthority, PluginCommandsPerWindow) {
    struct Case {
        std::string_view key;
        bool main;
        bool docs;
    };
    // Expected results per command for main and for a document window. For example,
    // plugin:window|close is open to documents but not to main.
    const Case cases[] = {
        {"plugin:window|close", false, true},
        {"plugin:window|start_dragging", true, true},
        {"plugin:window|internal_toggle_maximize", true, true},
        {"plugin:window|title", true, true},
        {"plugin:window|set_title", false, false},
        {"plugin:window|create", false, false},
        {"plugin:app|runtime_version", true, true},
        {"plugin:app|app_hide", false, false},
        {"plugin:event|emit_to", true, true},
        {"plugin:webview|print", false, false},
        {"plugin:deep-link|get_current", true, false},
        {"plugin:deep-link|register", false, false},
        {"plugin:notification|notify", true, false},
        {"plugin:notification|permission_state", true, false},
        {"plugin:notification|show", false, false},
        {"plugin:dialog|message", false, false},
        {"plugin:dialog|save", false, false},
        {"plugin:opener|open_url", false, false},
        {"plugin:updater|install", false, false},
        {"plugin:window-state|save_window_state", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allowed(c.key, "main"), c.main) << c.key;
        EXPECT_EQ(allowed(c.key, "doc-docs-x"), c.docs) << c.key;
    }
}

TEST(CommandAuthority, RefusalText) {
    const Status refused =
        check_call(authority(), "open_doc_window", "doc-docs-x", "doc-docs-x", kPage);
    ASSERT_FALSE(refused);
    // A known command refused for this window gets the same text as a misspelt command that no
    // table holds, so the text does not show which case occurred.
    EXPECT_EQ(refused.error(), "Command open_doc_window not allowed by ACL");
    const Status unknown = check_call(authority(), "open_doc_windw", "main", "main", kPage);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Command open_doc_windw not allowed by ACL");
}

TEST(CommandAuthority, ChecksRunConcurrently) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Four threads make 500 rounds each on the shared authority. A round counts as wrong if an
    // allowed call is refused or a refused call passes.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (!allowed("save_file", "doc-docs-x") || allowed("set_mode", "doc-docs-x"))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A small authority of its own shows the rules that the shipped capabilities do not exercise.
CommandAuthority small_authority(std::vector<Capability> capabilities) {
    // The manifest declares key x with commands a and b, so permissions below such as x:allow-a
    // and x:deny-a act on plugin:x|a and plugin:x|b.
    auto manifests = parse_framework_manifests(R"([{"key":"x","commands":["a","b"]}])");
    EXPECT_TRUE(manifests) << manifests.error();
    // create resolves the capabilities against the manifests and fails on any reference it cannot
    // resolve.
    auto built = CommandAuthority::create(std::move(*manifests), capabilities);
    EXPECT_TRUE(built) << built.error();
    return std::move(built).value();
}

TEST(CommandAuthority, ADenyWinsOverAnAllow) {
    const CommandAuthority acl = small_authority({
        {.identifier = "allow", .windows = {"*"}, .permissions = {"x:allow-a", "x:allow-b"}},
        {.identifier = "deny", .windows = {"w"}, .permissions = {"x:deny-a"}},
    });
    const PageOrigin local = PageOrigin::local();
    // On window w, the deny for a overrides the allow from *. Command b, which is not denied,
    // still passes there, and a still passes on other windows.
    EXPECT_FALSE(acl.resolve("plugin:x|a", "w", "w", local));
    EXPECT_TRUE(acl.resolve("plugin:x|b", "w", "w", local));
    EXPECT_TRUE(acl.resolve("plugin:x|a", "v", "v", local));
}

TEST(CommandAuthority, WebviewPatternsAndRemoteGrants) {
    const CommandAuthority acl = small_authority({
        {.identifier = "by-webview", .webviews = {"panel-*"}, .permissions = {"x:allow-a"}},
        {.identifier = "remote",
         .windows = {"main"},
         .local = false,
         .remote_urls = {"https://partner.example/*"},
         .permissions = {"x:allow-b"}},
    });
    const PageOrigin local = PageOrigin::local();
    // A grant by webview pattern matches only the webview label, the third argument; panel-1 given
    // as the window label alone does not match.
    EXPECT_TRUE(acl.resolve("plugin:x|a", "any", "panel-1", local));
    EXPECT_FALSE(acl.resolve("plugin:x|a", "panel-1", "other", local));
    // The remote grant, with local set to false, refuses the application's own page. It admits
    // only pages whose address matches its URL pattern.
    EXPECT_FALSE(acl.resolve("plugin:x|b", "main", "main", local));
    EXPECT_TRUE(acl.resolve("plugin:x|b", "main", "main",
                            PageOrigin::from_page_url("https://partner.example/p")));
    EXPECT_FALSE(acl.resolve("plugin:x|b", "main", "main",
                             PageOrigin::from_page_url("https://other.example/p")));
}

// A document of an opaque origin is sent with no address: no grant reaches it, not even a remote
// one for every address.
TEST(CommandAuthority, ACallWithNoAddressIsGrantedNothing) {
    const CommandAuthority acl = small_authority({
        {.identifier = "local", .windows = {"*"}, .permissions = {"x:allow-a"}},
        {.identifier = "anywhere",
         .windows = {"*"},
         .local = false,
         .remote_urls = {"*"},
         .permissions = {"x:allow-b"}},
    });
    // An empty page address gives the None kind, which neither the local grant nor the remote
    // grant for * admits.
    const PageOrigin none = PageOrigin::from_page_url("");
    EXPECT_EQ(none.kind(), PageOrigin::Kind::None);
    EXPECT_FALSE(acl.resolve("plugin:x|a", "main", "main", none));
    EXPECT_FALSE(acl.resolve("plugin:x|b", "main", "main", none));
    EXPECT_TRUE(acl.resolve("plugin:x|b", "main", "main",
                            PageOrigin::from_page_url("https://anywhere.example/")));
    // check_call refuses an empty page address for the shipped authority too, while the local page
    // passes.
    EXPECT_FALSE(check_call(authority(), "save_file", "main", "main", ""));
    EXPECT_TRUE(check_call(authority(), "save_file", "main", "main", kPage));
}

TEST(CommandAuthority, CreationFailsForUnknownReferencesAndBadPatterns) {
    auto manifests = parse_framework_manifests(R"([{"key":"x","commands":["a"]}])").value();
    const std::vector<Capability> unknown = {
        {.identifier = "c", .windows = {"main"}, .permissions = {"x:allow-z"}}};
    const auto a = CommandAuthority::create(manifests, unknown);
    ASSERT_FALSE(a);
    // A permission naming command z, which the manifest lacks, fails creation, and the error names
    // both the capability and the permission.
    EXPECT_EQ(a.error(), "capability `c`: unknown permission `x:allow-z`");
    const std::vector<Capability> empty_pattern = {
        {.identifier = "c", .windows = {""}, .permissions = {}}};
    // An empty window pattern is also rejected at creation.
    EXPECT_FALSE(CommandAuthority::create(manifests, empty_pattern));
}

TEST(PageOrigin, OnlyTheApplicationsOwnOriginIsLocal) {
    // Scheme and host are compared exactly and case-sensitively. Upper case, a trailing dot on the
    // host, another scheme or a missing // each make the origin remote.
    EXPECT_EQ(PageOrigin::from_page_url("app://localhost/channel/").kind(),
              PageOrigin::Kind::Local);
    EXPECT_EQ(PageOrigin::from_page_url("APP://LOCALHOST/").kind(), PageOrigin::Kind::Remote);
    EXPECT_EQ(PageOrigin::from_page_url("app://localhost./").kind(), PageOrigin::Kind::Remote);
    EXPECT_EQ(PageOrigin::from_page_url("https://localhost/").kind(), PageOrigin::Kind::Remote);
    EXPECT_EQ(PageOrigin::from_page_url("app:localhost").kind(), PageOrigin::Kind::Remote);
}

}  // namespace
}  // namespace tavro::config
