// Webview downloads of the main window on a headless application, with real files, a real Downloads
// folder and real extended attributes; and the path comparison of SavedFiles.
#include "shell/downloads/downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "base/diagnostics.h"
#include "config/service_hosts.h"
#include "platform/headless/headless_platform.h"
#include "shell/downloads/saved_files.h"
#include "support/temp_dir.h"

namespace tavro::shell {
namespace {

using platform::DownloadEvent;
using Stage = platform::DownloadEvent::Stage;

std::string origin_mark(const std::filesystem::path& file) {
    char value[4096];
    const ssize_t size = ::getxattr(file.c_str(), "user.xdg.origin.url", value, sizeof value);
    return size < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(size));
}

class DownloadsTest : public ::testing::Test {
protected:
    // The Downloads path under the temporary home is handed to the headless platform but not
    // created. SavedFiles is managed before any window, and the download hook is attached only to
    // the main window's options, so doc-docs-a has none.
    void SetUp() override {
        platform_headless::HeadlessOptions options;
        options.downloads = downloads_;
        auto headless = platform_headless::make_headless_app(std::move(options));
        app_ = headless.app;
        platform_ = headless.platform;
        app_->manage(saved_);
        platform::WindowOptions main{.label = "main", .url = "app://localhost/"};
        attach_download_hook(app_, main.hooks);
        ASSERT_TRUE(app_->create_window(std::move(main)).has_value());
        ASSERT_TRUE(
            app_->create_window({.label = "doc-docs-a", .url = "app://localhost/"}).has_value());
    }
    void TearDown() override { app_->shutdown(); }

    platform_headless::HeadlessWebview& page(std::string_view label = "main") {
        return platform_->window(label)->headless_webview();
    }

    // The page starts a download; answers the chosen destination, or "refused", once the hook
    // has decided (its file work runs on the blocking pool).
    std::string request(std::string url, std::string proposed = {},
                        std::string_view label = "main") {
        // A Requested event from the page; the proposed destination may be empty.
        DownloadEvent event{.stage = Stage::Requested,
                            .source_url = std::move(url),
                            .destination = std::move(proposed)};
        auto decision = page(label).page_download(std::move(event));
        // The hook's file work runs on the blocking pool, so the loop is driven until a decision
        // arrives or 60 seconds pass.
        if (!platform_->loop().run_until([&] { return decision->decided(); },
                                         std::chrono::seconds(60))) {
            return "undecided";
        }
        // A decision with no destination means the download was refused.
        return decision->destination()->value_or("refused");
    }

    // The page's download ends; returns once its announcement has reached the page.
    void finish(std::string url, std::string path, bool succeeded) {
        DownloadEvent event{.stage = Stage::Finished,
                            .source_url = std::move(url),
                            .destination = std::move(path),
                            .succeeded = succeeded};
        // The count before finishing lets the wait detect exactly one new announcement.
        const std::size_t before = download_events().size();
        page().page_download_finished(event);
        EXPECT_TRUE(platform_->loop().run_until([&] { return download_events().size() > before; },
                                                std::chrono::seconds(60)));
    }

    // Only payloads of kDownloadEvent on the main page, in delivery order.
    std::vector<std::string> download_events() {
        std::vector<std::string> payloads;
        for (const auto& event : page().delivered_events()) {
            if (event.event == kDownloadEvent) payloads.push_back(event.json_payload);
        }
        return payloads;
    }

    // Declared before downloads_ because members initialise in declaration order, and downloads_
    // is built from home_'s path.
    testing::TempDir home_;
    std::filesystem::path downloads_ = home_.path() / "Downloads";
    std::shared_ptr<SavedFiles> saved_ = std::make_shared<SavedFiles>();
    AppHandle app_;
    platform_headless::HeadlessPlatform* platform_ = nullptr;
};

TEST_F(DownloadsTest, ADownloadLandsInDownloadsUnderItsSafeFreeNameAndIsRemembered) {
    // The folder does not exist yet on a fresh account: the first download makes it, as the
    // desktop makes the user's folders (0755 less the umask).
    const mode_t umask_before = ::umask(0);
    const std::string first = request("https://files.example/a", "/tmp/elsewhere/report.pdf");
    ::umask(umask_before);
    EXPECT_EQ(first, (downloads_ / "report.pdf").string());
    EXPECT_TRUE(std::filesystem::is_directory(downloads_));
    struct stat info {};
    ASSERT_EQ(::stat(downloads_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // Writing the file takes the name, so the next request for report.pdf gets "report (1).pdf".
    testing::write_file(first, "pdf");
    EXPECT_EQ(request("https://files.example/a", "/tmp/x/report.pdf"),
              (downloads_ / "report (1).pdf").string());
    // Both chosen destinations are remembered in the managed SavedFiles.
    EXPECT_TRUE(saved_->contains(first));
    EXPECT_TRUE(saved_->contains((downloads_ / "report (1).pdf").string()));
}

TEST_F(DownloadsTest, TheNameComesFromTheProposalElseFromTheUrlsLastSegment) {
    struct Case {
        std::string url, proposed, name;
    };
    // A URL's last path segment is percent-decoded, with query and fragment dropped. An empty
    // segment, a data URL or an unparseable string falls back to "file". An encoded slash is
    // decoded and then cut as a separator, leaving "b".
    const Case cases[] = {
        {"https://x.example/files/My%20Report%E2%80%93final.pdf?token=abc#top", "",
         "My Report\u2013final.pdf"},
        {"https://x.example/files/", "", "file"},
        {"data:text/plain,hello", "", "file"},
        {"not a url", "", "file"},
        {"https://x.example/a%2Fb", "", "b"},
        // The proposal is used as it is: no percent-decoding, but the same sanitising.
        {"https://x.example/ignored.bin", "/proposed/in%20voice:1.pdf", "in%20voice_1.pdf"},
        {"https://x.example/z.bin", "/tmp/con.txt", "_con.txt"},
        // A proposal without a usable final component falls back to the URL.
        {"https://x.example/from-url.txt", "/tmp/dir/..", "from-url.txt"},
        {"https://x.example/from-url2.txt", "/tmp/\xFF.txt", "from-url2.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request(c.url, c.proposed), (downloads_ / c.name).string())
            << c.url << " " << c.proposed;
    }
}

TEST_F(DownloadsTest, WithoutADownloadsFolderTheDownloadIsRefusedSilently) {
    // With no Downloads folder known, the request is refused and nothing is announced.
    platform_->folders().set_downloads(std::nullopt);
    EXPECT_EQ(request("https://x.example/a.pdf", "/tmp/a.pdf"), "refused");
    EXPECT_TRUE(download_events().empty());
}

TEST_F(DownloadsTest, OnlyTheMainWindowTakesDownloads) {
    // doc-docs-a has no download hook, so its request is refused.
    EXPECT_EQ(request("https://x.example/a.pdf", {}, "doc-docs-a"), "refused");
}

TEST_F(DownloadsTest, AFinishedDownloadIsMarkedThenAnnouncedToEveryWindow) {
    const std::string path = request("https://user:pw@x.example:8443/f/a.pdf?sig=secret#p");
    testing::write_file(path, "bytes");
    finish("https://user:pw@x.example:8443/f/a.pdf?sig=secret#p", path, true);
    // The mark drops user, password, query and fragment but keeps the non-default port.
    EXPECT_EQ(origin_mark(path), "https://x.example:8443/f/a.pdf");
    const std::string expected =
        R"({"ok":true,"name":"a.pdf","path":")" + (downloads_ / "a.pdf").string() + R"("})";
    EXPECT_EQ(download_events(), std::vector<std::string>{expected});
    // The same payload reaches the other window too, as its last delivered event.
    EXPECT_EQ(page("doc-docs-a").delivered_events().back().json_payload, expected);
}

TEST_F(DownloadsTest, AFailedDownloadIsAnnouncedWithItsPathAndNotMarked) {
    const std::string path = request("https://x.example/b.zip");
    testing::write_file(path, "part");
    finish("https://x.example/b.zip", path, false);
    // A failed download gets no mark.
    EXPECT_EQ(origin_mark(path), "<none>");
    // With no path, name and path are null. Ill-formed path bytes appear as U+FFFD in the JSON,
    // and that case also gets a null name.
    finish("https://x.example/c.zip", "", true);
    finish("https://x.example/d.zip", "/tmp/\xFF\xFE.bin", false);
    EXPECT_EQ(download_events(),
              (std::vector<std::string>{
                  R"({"ok":false,"name":"b.zip","path":")" + path + R"("})",
                  R"({"ok":true,"name":null,"path":null})",
                  "{\"ok\":false,\"name\":null,\"path\":\"/tmp/\uFFFD\uFFFD.bin\"}"}));
}

TEST_F(DownloadsTest, AMarkThatCannotBeWrittenIsReportedAndTheDownloadStillSucceeds) {
    std::vector<std::string> lines;
    // The captured diagnostic lines show what the mark step reports.
    ScopedDiagWriter capture([&](std::string_view line) { lines.emplace_back(line); });
    const std::filesystem::path gone = downloads_ / "gone.pdf";
    // The file was never written, so setting the attribute fails with ENOENT.
    finish("https://x.example/gone.pdf", gone.string(), true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[downloads] could not mark " + gone.string() +
                            " as downloaded: set user.xdg.origin.url: No such file or directory\n");
    // That failure is reported as one line, yet the download is still announced as ok.
    EXPECT_EQ(download_events().size(), 1u);
    EXPECT_NE(download_events()[0].find(R"("ok":true)"), std::string::npos);
}

TEST(MarkOriginUrl, KeepsWhereAWebFileCameFromWithoutAnythingPrivate) {
    const std::string service = std::string(config::kWebOrigin) + "/";
    const std::string long_path = "https://x.example/" + std::string(3000, 'p');
    // Scheme and host are lower-cased and the default port dropped. A 3000-character URL is cut to
    // its origin plus "/". A blob takes its inner web origin, and any source without a web origin
    // is marked with the service origin.
    const std::pair<std::string, std::string> cases[] = {
        {"https://user:pw@x.example/a/b.pdf?token=1#f", "https://x.example/a/b.pdf"},
        {"http://x.example:8080/", "http://x.example:8080/"},
        {"HTTPS://X.EXAMPLE:443/c", "https://x.example/c"},
        {long_path, "https://x.example/"},
        {"blob:https://x.example/3f2a", "https://x.example/"},
        {"blob:app://localhost/3f2a", service},
        {"data:application/pdf;base64,AAAA", service},
        {"app://localhost/assets/a.pdf", service},
        {"", service},
        {"::not a url", service},
    };
    for (const auto& [source, marked] : cases) {
        EXPECT_EQ(mark_origin_url(source), marked) << source;
    }
}

TEST(SavedFileKey, ComparesPathsByTheirComponentsTheLinuxWay) {
    struct Case {
        std::string a, b;
        bool same;
    };
    // Repeated slashes, a trailing slash and interior "." components compare equal. A leading
    // "./", letter case, "..", a backslash, relative against absolute, and empty against root stay
    // distinct.
    const Case cases[] = {
        {"/home/u/Downloads/a.pdf", "/home/u/Downloads//a.pdf", true},
        {"/home/u/Downloads/a.pdf", "/home/u/Downloads/a.pdf/", true},
        {"/home/u/./Downloads/a.pdf", "/home/u/Downloads/a.pdf", true},
        {"//home/u/a", "/home/u/a", true},
        {"a/./b", "a/b", true},
        {"./a", "a", false},
        {"/home/u/downloads/a.pdf", "/home/u/Downloads/a.pdf", false},
        {"/home/u/x/../a.pdf", "/home/u/a.pdf", false},
        {"/home/u/a\\b.pdf", "/home/u/a/b.pdf", false},
        {"home/u/a", "/home/u/a", false},
        {"", "/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saved_file_key(c.a) == saved_file_key(c.b), c.same) << c.a << " | " << c.b;
    }
}

TEST(SavedFilesState, RemembersOnceAndTrustsNothingAfterAHolderFailed) {
    SavedFiles saved;
    EXPECT_FALSE(saved.contains("/a"));
    EXPECT_EQ(saved.remember("/a"), SavedFiles::Outcome::Done);
    // "//a/" gives the same key as "/a", so remembering it again still reports Done.
    EXPECT_EQ(saved.remember("//a/"), SavedFiles::Outcome::Done);
    EXPECT_TRUE(saved.contains("/a"));
    // After poisoning, remember reports LockPoisoned, and contains answers false even for "/a",
    // which was remembered before.
    saved.poison_for_test();
    EXPECT_EQ(saved.remember("/b"), SavedFiles::Outcome::LockPoisoned);
    EXPECT_FALSE(saved.contains("/a"));
}

}  // namespace
}  // namespace tavro::shell
