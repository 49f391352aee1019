// The headless backend: a complete platform in process, for tests and automation. Windows, tray,
// toasts and badges are recorded (OperationLog) with the state a desktop would show; dialogs answer
// from a script; the opener records; secrets live in memory (or in a store the caller hands in);
// known folders are configured paths; file marks are real extended attributes; the main loop runs
// on the test's thread.
//
// Create it with `make_headless_app`, which hands back the App and a pointer to the backend (owned
// by the App) for driving and inspection.
//
// Thread rules: as the interfaces; the test drivers of windows and tray on the main thread (the
// thread that created the backend), the others from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/headless/headless_desktop.h"
#include "platform/headless/headless_main_loop.h"
#include "platform/headless/headless_system.h"
#include "platform/headless/headless_window.h"
#include "platform/headless/operation_log.h"
#include "platform/linux/termination_signals.h"
#include "platform/linux/xattr_file_marks.h"
#include "runtime/app.h"
#include "runtime/platform.h"

namespace tavro::platform_headless {

struct HeadlessOptions {
    std::string os_name = "linux";
    std::optional<std::filesystem::path> app_data_base;
    std::optional<std::filesystem::path> downloads;
    // A credential store of the caller's in place of the one in memory (a test that drives a real
    // keyring); it must outlive the platform.
    platform::CredentialStore* credentials = nullptr;
};

class HeadlessPlatform final : public platform::Platform {
public:
    explicit HeadlessPlatform(HeadlessOptions options = {});

    [[nodiscard]] std::string_view os_name() const override { return os_name_; }
    platform::MainLoop& main_loop() override { return loop_; }
    platform::WindowManager& windows() override { return windows_; }
    platform::TrayHost& tray() override { return tray_; }
    platform::Notifier& notifier() override { return notifier_; }
    platform::Dialogs& dialogs() override { return dialogs_; }
    platform::Opener& opener() override { return opener_; }
    platform::CredentialStore& credentials() override {
        return outside_credentials_ != nullptr ? *outside_credentials_ : credentials_;
    }
    platform::KnownFolders& known_folders() override { return folders_; }
    platform::FileMarks& file_marks() override { return marks_; }
    platform::TerminationRequests& termination_requests() override { return signals_; }

    // The concrete parts, for tests.
    [[nodiscard]] OperationLog& log() { return log_; }
    [[nodiscard]] HeadlessMainLoop& loop() { return loop_; }
    [[nodiscard]] HeadlessWindowManager& window_manager() { return windows_; }
    [[nodiscard]] HeadlessTrayHost& tray_host() { return tray_; }
    [[nodiscard]] HeadlessNotifier& toasts() { return notifier_; }
    [[nodiscard]] HeadlessDialogs& save_dialogs() { return dialogs_; }
    [[nodiscard]] RecordingOpener& recording_opener() { return opener_; }
    [[nodiscard]] MemoryCredentialStore& memory_credentials() { return credentials_; }
    [[nodiscard]] ConfiguredKnownFolders& folders() { return folders_; }
    // The live window with this label, or nullptr.
    [[nodiscard]] std::shared_ptr<HeadlessWindow> window(std::string_view label) const {
        return windows_.find(label);
    }

private:
    std::string os_name_;
    OperationLog log_;
    HeadlessMainLoop loop_;
    HeadlessWindowManager windows_;
    HeadlessTrayHost tray_;
    HeadlessNotifier notifier_;
    HeadlessDialogs dialogs_;
    RecordingOpener opener_;
    MemoryCredentialStore credentials_;
    platform::CredentialStore* outside_credentials_ = nullptr;
    ConfiguredKnownFolders folders_;
    platform_linux::XattrFileMarks marks_;
    platform_linux::TerminationSignals signals_;
};

struct HeadlessApp {
    AppHandle app;
    // Owned by `app`; valid while it lives.
    HeadlessPlatform* platform = nullptr;
};

[[nodiscard]] HeadlessApp make_headless_app(HeadlessOptions options = {},
                                            AppOptions app_options = {});

}  // namespace tavro::platform_headless
