/*
 * Headless versions of the tray host and icons, the notifier, the Save dialog and the opener, each
 * writing what it is asked to the shared OperationLog and keeping it for tests to read. The
 * notifier, dialogs and opener guard their records with a mutex, since tests script and inspect
 * them from any thread; the tray classes keep no lock. The notifier and the opener can hold their
 * answers until a test releases them, playing a slow desktop service.
 */
#include "platform/headless/headless_desktop.h"

#include <algorithm>
#include <utility>

namespace tavro::platform_headless {

// --- Tray ---

namespace {

constexpr std::string_view kRemovedText = "the tray icon was removed";

}  // namespace

// `icon_` and `tooltip_` read `options_` after it has taken `options`; this relies on `options_`
// being declared before them.
HeadlessTrayIcon::HeadlessTrayIcon(platform::TrayOptions options, OperationLog& log)
    : options_(std::move(options)), log_(log), icon_(options_.icon), tooltip_(options_.tooltip) {}

// Removal is checked before a scripted failure, so a removed icon reports kRemovedText even while
// failures are scripted. The log detail is "WxH" or "none", and `shown` is called synchronously
// with an empty status.
Status HeadlessTrayIcon::set_icon(std::optional<RgbaImage> icon, IconShown shown) {
    if (removed_) return fail(std::string(kRemovedText));
    if (fail_updates_) return fail(*fail_updates_);
    log_.record("tray:" + options_.id, "set_icon",
                icon ? std::to_string(icon->width) + "x" + std::to_string(icon->height) : "none");
    icon_ = std::move(icon);
    if (shown) shown({});
    return {};
}

Status HeadlessTrayIcon::set_tooltip(std::string_view tooltip) {
    if (removed_) return fail(std::string(kRemovedText));
    if (fail_updates_) return fail(*fail_updates_);
    log_.record("tray:" + options_.id, "set_tooltip", std::string(tooltip));
    tooltip_ = std::string(tooltip);
    return {};
}

// A second remove logs nothing, so the host's remove_all never records an icon twice.
void HeadlessTrayIcon::remove() {
    if (removed_) return;
    removed_ = true;
    log_.record("tray:" + options_.id, "remove");
}

void HeadlessTrayIcon::choose_menu_item(std::string_view item_id) {
    if (options_.on_menu) options_.on_menu(item_id);
}

void HeadlessTrayIcon::click(platform::TrayClick click) {
    if (options_.on_click) options_.on_click(click);
}

// A scripted failure is taken by std::exchange, so only the next create fails, and it fails before
// the duplicate-id check. The log detail joins the menu ids with commas, e.g. "open,quit".
Result<std::shared_ptr<platform::TrayIcon>> HeadlessTrayHost::create(
    platform::TrayOptions options) {
    if (fail_next_create_) return fail(*std::exchange(fail_next_create_, std::nullopt));
    if (find(options.id) != nullptr) return fail("a tray icon `" + options.id + "` already exists");
    std::string items;
    for (const auto& item : options.menu) {
        if (!items.empty()) items += ",";
        items += item.id;
    }
    log_.record("tray:" + options.id, "create", items);
    auto icon = std::make_shared<HeadlessTrayIcon>(std::move(options), log_);
    // The host keeps a strong reference, so the icon stays findable after the caller drops its
    // pointer, until remove_all.
    icons_.push_back(icon);
    return std::shared_ptr<platform::TrayIcon>(icon);
}

std::shared_ptr<platform::TrayIcon> HeadlessTrayHost::find(std::string_view id) const {
    return find_headless(id);
}

std::shared_ptr<HeadlessTrayIcon> HeadlessTrayHost::find_headless(std::string_view id) const {
    auto found = std::find_if(icons_.begin(), icons_.end(),
                              [id](const auto& icon) { return icon->id() == id; });
    return found == icons_.end() ? nullptr : *found;
}

// Each icon is marked removed before the list is cleared, so callers still holding one see their
// updates fail; afterwards find answers null and the same id may be created again.
void HeadlessTrayHost::remove_all() {
    for (const auto& icon : icons_) icon->remove();
    icons_.clear();
}

// --- Toasts ---

void HeadlessNotifier::show(platform::Toast toast, std::move_only_function<void(Status)> done) {
    {
        std::unique_lock lock(mutex_);
        // The refusal is answered after unlocking so `done` may call back into the notifier; a
        // refused toast is neither kept nor logged, so later click indexes do not shift.
        if (fail_) {
            Status refused = fail(*fail_);
            lock.unlock();
            done(std::move(refused));
            return;
        }
        // `shown_` and `callbacks_` grow together, which keeps index i of one matching index i of
        // the other for click().
        shown_.push_back({toast.app_id, toast.title, toast.body, toast.sound});
        callbacks_.push_back(std::move(toast.on_activated));
        if (holding_) {
            held_.push_back(std::move(done));
            log_.record("toast", "show", toast.title);
            return;
        }
    }
    log_.record("toast", "show", toast.title);
    done(Status{});
}

void HeadlessNotifier::hold_answers() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

// Held callbacks are swapped out under the lock and run outside it, each with the same answer; a
// show() they make is answered at once, since holding has ended.
void HeadlessNotifier::answer_held(const Status& answer) {
    std::vector<std::move_only_function<void(Status)>> held;
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
        held.swap(held_);
    }
    for (auto& done : held) done(answer);
}

std::vector<ShownToast> HeadlessNotifier::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

// The callback is copied under the lock and run outside it, so it may show more toasts. A toast
// shown without an activation callback still counts as clicked and returns true.
bool HeadlessNotifier::click(std::size_t index, std::string_view activation_token) {
    std::function<void(std::string_view)> callback;
    {
        std::lock_guard lock(mutex_);
        if (index >= callbacks_.size()) return false;
        callback = callbacks_[index];
    }
    log_.record("toast", "click", std::to_string(index));
    if (callback) callback(activation_token);
    return true;
}

void HeadlessNotifier::fail_shows(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(error);
}

// --- Save dialog ---

void HeadlessDialogs::show_save_dialog(
    platform::SaveDialogRequest request,
    std::move_only_function<void(platform::SaveDialogAnswer)> done) {
    // The request is recorded even when no answer is scripted; answers are used oldest first, each
    // once.
    platform::SaveDialogAnswer answer = fail("headless dialog: no answer scripted");
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (!answers_.empty()) {
            answer = std::move(answers_.front());
            answers_.pop_front();
        }
    }
    log_.record("dialog", "save", request.suggested_name);
    done(std::move(answer));
}

void HeadlessDialogs::script_answer(platform::SaveDialogAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

std::vector<platform::SaveDialogRequest> HeadlessDialogs::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// --- Opener ---

void RecordingOpener::open_url(std::string_view url, std::move_only_function<void(Status)> done) {
    {
        std::lock_guard lock(mutex_);
        // A failing call is neither added to opened_urls nor logged.
        if (fail_) {
            Status failed = fail(*fail_);
            done(std::move(failed));
            return;
        }
        urls_.emplace_back(url);
    }
    log_.record("opener", "open_url", std::string(url));
    done({});
}

void RecordingOpener::reveal_path(const std::filesystem::path& path,
                                  std::move_only_function<void(Status)> done) {
    {
        std::lock_guard lock(mutex_);
        // A held reveal keeps its path, and the scripted failure is checked only when it is
        // answered, so a failure scripted after hold_reveals applies at release.
        if (holding_) {
            held_.push_back({path, std::move(done)});
            return;
        }
    }
    done(answer_reveal(path));
}

Status RecordingOpener::answer_reveal(const std::filesystem::path& path) {
    {
        std::lock_guard lock(mutex_);
        // Only reveals that succeed reach revealed_paths and the log.
        if (fail_) return fail(*fail_);
        paths_.push_back(path);
    }
    log_.record("opener", "reveal_path", path.string());
    return {};
}

std::vector<std::string> RecordingOpener::opened_urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::vector<std::filesystem::path> RecordingOpener::revealed_paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

void RecordingOpener::fail_calls(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(error);
}

std::size_t RecordingOpener::waiting_reveals() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void RecordingOpener::hold_reveals() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

// Kept reveals are answered outside the lock, in the order they came; one that arrives meanwhile
// is answered at once, since holding has ended.
void RecordingOpener::release_reveals() {
    std::vector<HeldReveal> held;
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
        held.swap(held_);
    }
    for (HeldReveal& reveal : held) reveal.done(answer_reveal(reveal.path));
}

}  // namespace tavro::platform_headless
