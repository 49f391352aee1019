// Headless tray, toasts, Save dialog and opener: each records what it was asked in the OperationLog
// and keeps it for inspection; tests act as the user (choose a menu item, click a toast) and script
// the answers (dialog answers, failures).
//
// Thread rules: as the interfaces (platform_desktop.h); the inspection and scripting methods are
// callable from any thread. Scripted failures answer the given text.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/headless/operation_log.h"
#include "runtime/platform.h"

namespace tavro::platform_headless {

class HeadlessTrayIcon final : public platform::TrayIcon {
public:
    HeadlessTrayIcon(platform::TrayOptions options, OperationLog& log);

    [[nodiscard]] const std::string& id() const override { return options_.id; }
    // Shown at once: `shown` hears before this returns.
    Status set_icon(std::optional<RgbaImage> icon, IconShown shown) override;
    Status set_tooltip(std::string_view tooltip) override;

    [[nodiscard]] const platform::TrayOptions& options() const { return options_; }
    [[nodiscard]] const std::optional<RgbaImage>& icon() const { return icon_; }
    [[nodiscard]] const std::string& tooltip() const { return tooltip_; }

    // The user chooses a menu item (any id: menus the page builds report through the same handler).
    void choose_menu_item(std::string_view item_id);
    void click(platform::TrayClick click);
    // Every later set_icon/set_tooltip fails with `error` until cleared with nullopt.
    void fail_updates(std::optional<std::string> error) { fail_updates_ = std::move(error); }
    // Internal: the host takes the icon off the desktop ("remove" recorded); every later change
    // fails.
    void remove();
    [[nodiscard]] bool removed() const { return removed_; }

private:
    platform::TrayOptions options_;
    OperationLog& log_;
    std::optional<RgbaImage> icon_;
    std::string tooltip_;
    std::optional<std::string> fail_updates_;
    bool removed_ = false;
};

class HeadlessTrayHost final : public platform::TrayHost {
public:
    explicit HeadlessTrayHost(OperationLog& log) : log_(log) {}

    Result<std::shared_ptr<platform::TrayIcon>> create(platform::TrayOptions options) override;
    [[nodiscard]] std::shared_ptr<platform::TrayIcon> find(std::string_view id) const override;
    void remove_all() override;

    [[nodiscard]] std::shared_ptr<HeadlessTrayIcon> find_headless(std::string_view id) const;
    void fail_next_create(std::string error) { fail_next_create_ = std::move(error); }

private:
    OperationLog& log_;
    std::vector<std::shared_ptr<HeadlessTrayIcon>> icons_;
    std::optional<std::string> fail_next_create_;
};

struct ShownToast {
    std::string app_id{};
    std::string title{};
    std::string body{};
    platform::ToastSound sound = platform::ToastSound::Default;
};

class HeadlessNotifier final : public platform::Notifier {
public:
    explicit HeadlessNotifier(OperationLog& log) : log_(log) {}

    // Answers at once, on the calling thread.
    void show(platform::Toast toast, std::move_only_function<void(Status)> done) override;

    [[nodiscard]] std::vector<ShownToast> shown() const;
    // The user clicks the toast shown `index`-th (0 = first), the desktop handing over
    // `activation_token`; false when there is no such toast. Runs the activation callback on the
    // calling thread (a desktop calls it on a thread of its own).
    bool click(std::size_t index, std::string_view activation_token = {});
    // Every later show() fails with `error` until cleared with nullopt.
    void fail_shows(std::optional<std::string> error);
    // From now on the service keeps its answers, as one that is slow to answer, until
    // answer_held() gives them all (on the calling thread) and ends the holding.
    void hold_answers();
    void answer_held(const Status& answer);

private:
    OperationLog& log_;
    mutable std::mutex mutex_;
    std::vector<ShownToast> shown_;
    std::vector<std::function<void(std::string_view)>> callbacks_;
    std::optional<std::string> fail_;
    bool holding_ = false;
    std::vector<std::move_only_function<void(Status)>> held_;
};

class HeadlessDialogs final : public platform::Dialogs {
public:
    explicit HeadlessDialogs(OperationLog& log) : log_(log) {}

    // Answers at once, on the calling thread, with the oldest scripted answer; without one it
    // answers the error "headless dialog: no answer scripted".
    void show_save_dialog(platform::SaveDialogRequest request,
                          std::move_only_function<void(platform::SaveDialogAnswer)> done) override;

    void script_answer(platform::SaveDialogAnswer answer);
    [[nodiscard]] std::vector<platform::SaveDialogRequest> requests() const;

private:
    OperationLog& log_;
    mutable std::mutex mutex_;
    std::deque<platform::SaveDialogAnswer> answers_;
    std::vector<platform::SaveDialogRequest> requests_;
};

class RecordingOpener final : public platform::Opener {
public:
    explicit RecordingOpener(OperationLog& log) : log_(log) {}

    void open_url(std::string_view url, std::move_only_function<void(Status)> done) override;
    // Answers at once (recorded, or the scripted failure), unless reveals are held.
    void reveal_path(const std::filesystem::path& path,
                     std::move_only_function<void(Status)> done) override;

    [[nodiscard]] std::vector<std::string> opened_urls() const;
    [[nodiscard]] std::vector<std::filesystem::path> revealed_paths() const;
    // Every later call fails with `error` until cleared with nullopt.
    void fail_calls(std::optional<std::string> error);
    // From now on a reveal is kept unanswered, as a file manager that is slow to answer keeps it,
    // until release_reveals() (from any thread) answers every kept one, on that thread.
    void hold_reveals();
    void release_reveals();
    // How many reveals are kept unanswered now.
    [[nodiscard]] std::size_t waiting_reveals() const;

private:
    struct HeldReveal {
        std::filesystem::path path;
        std::move_only_function<void(Status)> done;
    };
    // The answer of a reveal that goes on now.
    Status answer_reveal(const std::filesystem::path& path);

    OperationLog& log_;
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
    std::vector<std::filesystem::path> paths_;
    std::optional<std::string> fail_;
    bool holding_ = false;
    std::vector<HeldReveal> held_;
};

}  // namespace tavro::platform_headless
