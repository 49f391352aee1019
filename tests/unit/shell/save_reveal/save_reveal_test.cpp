// save_file and reveal_file through the real command road on a headless application: a scripted
// Save dialog, real files, real extended attributes.
#include "shell/save_reveal/save_reveal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "config/service_hosts.h"
#include "shell/downloads/saved_files.h"
#include "support/road_fixture.h"
#include "support/temp_dir.h"

namespace tavro::shell {
namespace {

using testing::RoadFixture;

std::string json_string(const std::filesystem::path& path) {
    return "\"" + path.string() + "\"";
}

mode_t permissions_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

class SaveRevealTest : public RoadFixture {
protected:
    void SetUp() override {
        start(app::product_router());
        app_->manage(saved_);
        platform_->folders().set_downloads(downloads_);
        std::filesystem::create_directories(downloads_);
    }

    std::string save(std::string_view bytes, platform::Headers headers = {}) {
        return wait_reply(page().page_invoke_bytes(
            "save_file", platform::Bytes(bytes.begin(), bytes.end()), std::move(headers)));
    }

    std::string reveal(const std::string& path) {
        return call("reveal_file", R"({"path":)" + json_string(path) + "}");
    }

    void answer_dialog(std::filesystem::path chosen) {
        platform_->save_dialogs().script_answer(std::optional<std::filesystem::path>(chosen));
    }

    testing::TempDir home_;
    std::filesystem::path downloads_ = home_.path() / "Downloads";
    std::shared_ptr<SavedFiles> saved_ = std::make_shared<SavedFiles>();
};

TEST_F(SaveRevealTest, ASavedFileIsWrittenMarkedRememberedAndAnswered) {
    const auto chosen = downloads_ / "Quarterly report.pdf";
    answer_dialog(chosen);
    EXPECT_EQ(save("%PDF-1.7", {{"X-Tavro-File-Name", "Quarterly%20report.pdf"}}),
              "ok:" + json_string(chosen));
    // The dialog opened in Downloads with the decoded, sanitised name.
    const auto requests = platform_->save_dialogs().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].suggested_name, "Quarterly report.pdf");
    EXPECT_EQ(requests[0].start_folder, downloads_);
    EXPECT_EQ(testing::read_file(chosen), "%PDF-1.7");
    char mark[256];
    const ssize_t size = ::getxattr(chosen.c_str(), "user.xdg.origin.url", mark, sizeof mark);
    ASSERT_GT(size, 0);
    EXPECT_EQ(std::string(mark, static_cast<std::size_t>(size)),
              std::string(config::kWebOrigin) + "/");
    // Nothing but the file in the folder: the temporary it was written through is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads_), {}), 1);
    // Revealed by its own path and by the same components; not with another letter case.
    EXPECT_EQ(reveal(chosen.string()), "ok:null");
    EXPECT_EQ(reveal(downloads_.string() + "//Quarterly report.pdf"), "ok:null");
    EXPECT_EQ(reveal((home_.path() / "downloads" / "Quarterly report.pdf").string()),
              "error:\"not a file Tavro saved\"");
    EXPECT_EQ(platform_->recording_opener().revealed_paths().size(), 2u);
}

// A fresh account has no Downloads folder yet, and GTK passes over a starting folder that is not
// there: the folder is made first, as the desktop makes the user's folders (0755 less the umask;
// missing parents too), and the dialog opens in it.
TEST_F(SaveRevealTest, TheDialogOpensInADownloadsFolderMadeWhenMissing) {
    const mode_t umask_before = ::umask(0);
    struct Case {
        const char* what;
        std::filesystem::path folder;
        std::filesystem::path first_new;  // the outermost folder the save had to make
    };
    const Case cases[] = {
        {"the folder, missing", home_.path() / "Web downloads", home_.path() / "Web downloads"},
        {"a folder the user named, missing with its parent",
         home_.path() / "Files" / "Web" / "Incoming", home_.path() / "Files"},
    };
    for (const auto& c : cases) {
        platform_->folders().set_downloads(c.folder);
        platform_->save_dialogs().script_answer(std::optional<std::filesystem::path>());
        EXPECT_EQ(save("x"), "ok:null") << c.what;
        EXPECT_EQ(platform_->save_dialogs().requests().back().start_folder, c.folder) << c.what;
        EXPECT_TRUE(std::filesystem::is_directory(c.folder)) << c.what;
        for (auto folder = c.folder; folder != c.first_new.parent_path();
             folder = folder.parent_path()) {
            EXPECT_EQ(permissions_of(folder), 0755u) << c.what << ": " << folder;
        }
    }
    // A folder that is there keeps its mode.
    const auto kept = home_.path() / "Kept";
    std::filesystem::create_directories(kept);
    ::chmod(kept.c_str(), 0700);
    platform_->folders().set_downloads(kept);
    platform_->save_dialogs().script_answer(std::optional<std::filesystem::path>());
    EXPECT_EQ(save("x"), "ok:null");
    EXPECT_EQ(permissions_of(kept), 0700u);
    ::umask(umask_before);
}

TEST_F(SaveRevealTest, TheBodyMustBeRawBytes) {
    EXPECT_EQ(call("save_file", R"({"bytes":[1,2]})"),
              "error:\"expected the file bytes as the request body\"");
    EXPECT_TRUE(platform_->save_dialogs().requests().empty());
}

TEST_F(SaveRevealTest, ACancelledDialogAnswersNullAndKeepsNothing) {
    platform_->save_dialogs().script_answer(std::optional<std::filesystem::path>());
    EXPECT_EQ(save("data"), "ok:null");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads_), {}), 0);
    EXPECT_EQ(reveal((downloads_ / "file").string()), "error:\"not a file Tavro saved\"");
}

TEST_F(SaveRevealTest, ADialogErrorAndAMissingDownloadsFolderArePassedOnOrWorkedAround) {
    platform_->save_dialogs().script_answer(
        fail("save dialog: the chosen place is not a local file"));
    EXPECT_EQ(save("x"), "error:\"save dialog: the chosen place is not a local file\"");
    platform_->folders().set_downloads(std::nullopt);
    platform_->save_dialogs().script_answer(std::optional<std::filesystem::path>());
    EXPECT_EQ(save("x"), "ok:null");
    EXPECT_EQ(platform_->save_dialogs().requests().back().start_folder, std::nullopt);
}

TEST_F(SaveRevealTest, AnEmptyBodySavesAnEmptyFileAnywhereTheUserPicks) {
    const auto elsewhere = home_.path() / "Documents" / "empty.txt";
    std::filesystem::create_directories(elsewhere.parent_path());
    answer_dialog(elsewhere);
    EXPECT_EQ(save(""), "ok:" + json_string(elsewhere));
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    EXPECT_EQ(std::filesystem::file_size(elsewhere), 0u);
    EXPECT_EQ(reveal(elsewhere.string()), "ok:null");
}

TEST_F(SaveRevealTest, AReplacedFileKeepsItsModeAndALinkIsWrittenThrough) {
    const auto existing = downloads_ / "notes.txt";
    testing::write_file(existing, "old");
    ::chmod(existing.c_str(), 0640);
    answer_dialog(existing);
    EXPECT_EQ(save("new"), "ok:" + json_string(existing));
    EXPECT_EQ(testing::read_file(existing), "new");
    EXPECT_EQ(permissions_of(existing), 0640u);

    const auto link = downloads_ / "link.txt";
    std::filesystem::create_symlink(existing, link);
    answer_dialog(link);
    EXPECT_EQ(save("through the link"), "ok:" + json_string(link));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(testing::read_file(existing), "through the link");
}

TEST_F(SaveRevealTest, AFailedWriteKeepsTheUsersExistingFileWhole) {
    const auto existing = downloads_ / "contract.pdf";
    testing::write_file(existing, "the signed contract");
    answer_dialog(existing);
    // Files may grow to 64 bytes in this process for the duration of the save: the write of a
    // larger body fails part way, as a full disk would.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string reply = save(std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, previous_handler);

    EXPECT_TRUE(reply.starts_with("error:\"could not save the file: write ")) << reply;
    EXPECT_NE(reply.find("File too large"), std::string::npos) << reply;
    EXPECT_EQ(testing::read_file(existing), "the signed contract");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads_), {}), 1);
    EXPECT_EQ(reveal(existing.string()), "error:\"not a file Tavro saved\"");
}

// The files in `folder` other than `except`, with their sizes.
std::vector<std::uintmax_t> other_file_sizes(const std::filesystem::path& folder,
                                             const std::filesystem::path& except) {
    std::vector<std::uintmax_t> sizes;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path() != except) sizes.push_back(entry.file_size());
    }
    return sizes;
}

// Waits (a deadline as a safety net only) until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A body that comes in pieces, as a page sends a large file: each piece is written as it comes
// (the temporary holds the first piece before the rest is sent), and a body that stops coming, or
// is no longer wanted, leaves the user's file as it was.
TEST_F(SaveRevealTest, ABodyInPiecesIsWrittenAsItComes) {
    constexpr std::size_t kPiece = 256 * 1024;
    const auto chosen = downloads_ / "big.bin";
    testing::write_file(chosen, "the old file");

    answer_dialog(chosen);
    auto [body, writer] = platform::RawBody::coming(3 * kPiece);
    auto call = page().page_invoke_body("save_file", body);
    EXPECT_EQ(writer.body().add(platform::Bytes(kPiece, 'a')), platform::RawBody::Added::More);
    EXPECT_TRUE(eventually([&] {
        return other_file_sizes(downloads_, chosen) == std::vector<std::uintmax_t>{kPiece};
    })) << "the first piece was not written before the rest came";
    EXPECT_FALSE(call->answered());
    (void)writer.body().add(platform::Bytes(kPiece, 'b'));
    (void)writer.body().add(platform::Bytes(kPiece, 'c'));
    EXPECT_EQ(wait_reply(call), "ok:" + json_string(chosen));
    EXPECT_EQ(testing::read_file(chosen),
              std::string(kPiece, 'a') + std::string(kPiece, 'b') + std::string(kPiece, 'c'));
    EXPECT_TRUE(other_file_sizes(downloads_, chosen).empty());

    // The page stops sending half way: the file stays as it was, and no temporary is left.
    testing::write_file(chosen, "the old file");
    answer_dialog(chosen);
    auto [cut, cut_writer] = platform::RawBody::coming(2 * kPiece);
    auto cut_call = page().page_invoke_body("save_file", cut);
    (void)cut_writer.body().add(platform::Bytes(kPiece, 'a'));
    cut_writer = {};
    EXPECT_EQ(wait_reply(cut_call),
              "error:\"could not save the file: the page stopped sending the body\"");
    EXPECT_EQ(testing::read_file(chosen), "the old file");
    EXPECT_TRUE(eventually([&] { return other_file_sizes(downloads_, chosen).empty(); }));
    EXPECT_EQ(reveal(chosen.string()), "ok:null") << "the first save is still remembered";

    // A cancelled dialog wants none of the body: the page is refused the rest.
    platform_->save_dialogs().script_answer(std::optional<std::filesystem::path>());
    auto [unwanted, unwanted_writer] = platform::RawBody::coming(2 * kPiece);
    auto cancelled = page().page_invoke_body("save_file", unwanted);
    EXPECT_EQ(wait_reply(cancelled), "ok:null");
    EXPECT_EQ(unwanted_writer.body().add(platform::Bytes(kPiece, 'a')),
              platform::RawBody::Added::Refused);
}

TEST_F(SaveRevealTest, RevealShowsOnlyFilesSavedInThisProcess) {
    const auto file = downloads_ / "a.txt";
    testing::write_file(file, "not saved by the shell");
    EXPECT_EQ(reveal(file.string()), "error:\"not a file Tavro saved\"");
    EXPECT_TRUE(platform_->recording_opener().revealed_paths().empty());
    // Saved, then the file manager cannot be asked: its text is the answer.
    answer_dialog(file);
    ASSERT_EQ(save("saved"), "ok:" + json_string(file));
    platform_->recording_opener().fail_calls("reveal: no file manager");
    EXPECT_EQ(reveal(file.string()), "error:\"reveal: no file manager\"");
    // A poisoned set shows nothing any more.
    platform_->recording_opener().fail_calls(std::nullopt);
    saved_->poison_for_test();
    EXPECT_EQ(reveal(file.string()), "error:\"not a file Tavro saved\"");
}

// The file manager is handed the path the shell remembered, never the page's own text for it.
TEST_F(SaveRevealTest, TheFileManagerIsGivenTheRememberedPath) {
    const auto file = downloads_ / "a.txt";
    answer_dialog(file);
    ASSERT_EQ(save("saved"), "ok:" + json_string(file));
    const std::string spellings[] = {
        downloads_.string() + "//a.txt",
        downloads_.string() + "/./a.txt/",
        "/" + file.string(),
    };
    for (const auto& spelling : spellings) {
        EXPECT_EQ(reveal(spelling), "ok:null") << spelling;
        EXPECT_EQ(platform_->recording_opener().revealed_paths().back(), file) << spelling;
    }
}

// Asking the file manager may take seconds: the main thread serves other calls meanwhile. (The
// holding opener is let go by a helper thread in any case, so a main thread that waited for it
// would still come back, too late.)
TEST_F(SaveRevealTest, TheMainThreadNeverWaitsForTheFileManager) {
    const auto file = downloads_ / "slow.txt";
    answer_dialog(file);
    ASSERT_EQ(save("saved"), "ok:" + json_string(file));
    auto& opener = platform_->recording_opener();
    opener.hold_reveals();
    std::atomic<bool> over{false};
    std::thread safety_net([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!over.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        over = true;
        opener.release_reveals();
    });
    auto revealing = invoke("reveal_file", R"({"path":)" + json_string(file) + "}");
    platform_->loop().run_until([&] { return opener.waiting_reveals() == 1; },
                                std::chrono::seconds(30));
    // The file manager holds the call; a command sent now is answered now.
    const std::string meanwhile = call("reveal_file", R"({"path":"/not/saved"})");
    const bool answered_while_held = !over.exchange(true) && !revealing->answered();
    opener.release_reveals();
    safety_net.join();
    EXPECT_EQ(meanwhile, R"(error:"not a file Tavro saved")");
    EXPECT_TRUE(answered_while_held);
    EXPECT_EQ(wait_reply(revealing), "ok:null");
}

// However many reveals wait for the file manager, none holds a thread of the blocking pool, which
// serves the pages' files and the session's work meanwhile. (A safety net lets the reveals go after
// a while in any case, so a road that held the pool would still come back, too late.)
TEST_F(SaveRevealTest, RevealsWaitingForTheFileManagerLeaveTheBlockingPoolFree) {
    const auto file = downloads_ / "slow.txt";
    answer_dialog(file);
    ASSERT_EQ(save("saved"), "ok:" + json_string(file));
    auto& opener = platform_->recording_opener();
    opener.hold_reveals();
    std::atomic<bool> over{false};
    std::thread safety_net([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!over.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        over = true;
        opener.release_reveals();
    });
    // More reveals than the pool has threads.
    const std::size_t reveals = app_->runtime().blocking_pool().max_threads() + 8;
    std::vector<std::shared_ptr<platform_headless::InvokeRecord>> revealing;
    for (std::size_t i = 0; i < reveals; ++i) {
        revealing.push_back(invoke("reveal_file", R"({"path":)" + json_string(file) + "}"));
    }
    std::atomic<bool> pool_ran{false};
    ASSERT_TRUE(app_->runtime().blocking_pool().submit([&pool_ran] { pool_ran = true; }));
    platform_->loop().run_until([&] { return pool_ran.load(); }, std::chrono::seconds(120));
    const bool ran_while_held = pool_ran.load() && !over.exchange(true);
    const std::size_t held = opener.waiting_reveals();
    opener.release_reveals();
    safety_net.join();
    EXPECT_TRUE(ran_while_held) << "the pool's work waited for the file manager";
    EXPECT_EQ(held, reveals);
    for (const auto& call : revealing) EXPECT_EQ(wait_reply(call), "ok:null");
}

TEST_F(SaveRevealTest, ANewProcessRemembersNothing) {
    const auto file = downloads_ / "kept.txt";
    answer_dialog(file);
    ASSERT_EQ(save("x"), "ok:" + json_string(file));
    app_->shutdown();
    // The next start: a new application with a new, empty SavedFiles.
    start(app::product_router());
    app_->manage(std::make_shared<SavedFiles>());
    EXPECT_EQ(reveal(file.string()), "error:\"not a file Tavro saved\"");
}

}  // namespace
}  // namespace tavro::shell
