#include "shell/window_state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace tavro::shell {

namespace {

constexpr std::uint32_t kFormatVersion = 1;

struct SavedWindowRecord {
    std::string label;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool maximized = false;

    static const json::RecordFields<SavedWindowRecord>& json_fields() {
        static const json::RecordFields<SavedWindowRecord> fields{
            "SavedWindow",
            {
                json::field<&SavedWindowRecord::label>("label"),
                json::field<&SavedWindowRecord::x>("x"),
                json::field<&SavedWindowRecord::y>("y"),
                json::field<&SavedWindowRecord::width>("width"),
                json::field<&SavedWindowRecord::height>("height"),
                json::field<&SavedWindowRecord::maximized>("maximized",
                                                           json::WhenAbsent::UseDefault),
            }};
        return fields;
    }
};

// The entries stay raw values so that one bad entry is dropped without losing the others.
struct WindowStateFileRecord {
    std::uint32_t version = 0;
    std::vector<nlohmann::json> windows;

    static const json::RecordFields<WindowStateFileRecord>& json_fields() {
        static const json::RecordFields<WindowStateFileRecord> fields{
            "WindowStateFile",
            {
                json::field<&WindowStateFileRecord::version>("version"),
                json::field<&WindowStateFileRecord::windows>("windows"),
            }};
        return fields;
    }
};

bool usable(const platform::WindowGeometry& g) {
    const auto coordinate = [](double v) {
        return std::isfinite(v) && std::fabs(v) <= kMaxWindowCoordinate;
    };
    const auto extent = [](double v) { return std::isfinite(v) && v > 0 && v <= kMaxWindowExtent; };
    return coordinate(g.x) && coordinate(g.y) && extent(g.width) && extent(g.height);
}

}  // namespace

std::shared_ptr<WindowStates> WindowStates::load(std::filesystem::path file) {
    auto states = std::make_shared<WindowStates>(std::move(file));
    // A save cut short in an earlier run left its temporary; nothing saves before the next exit.
    (void)files::remove_write_atomic_temporaries(states->file_.parent_path(),  // next start
                                                 states->file_.filename().string());
    auto text = files::read_file_if_exists(states->file_, kMaxWindowStateFileBytes,
                                           files::FileKinds::RegularOnly);
    if (!text || !text->has_value()) return states;
    if (auto entries = parse(**text)) states->entries_ = std::move(*entries);
    return states;
}

std::optional<std::vector<std::pair<std::string, platform::WindowGeometry>>> WindowStates::parse(
    std::string_view text) {
    auto file = json::from_text<WindowStateFileRecord>(text);
    if (!file || file->version != kFormatVersion) return std::nullopt;
    std::vector<std::pair<std::string, platform::WindowGeometry>> entries;
    for (const nlohmann::json& value : file->windows) {
        if (entries.size() == kMaxSavedWindows) break;
        auto record = json::from_value<SavedWindowRecord>(value);
        if (!record || record->label.empty()) continue;
        const platform::WindowGeometry geometry{record->x, record->y, record->width, record->height,
                                                record->maximized};
        if (!usable(geometry)) continue;
        const bool seen = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
            return entry.first == record->label;
        });
        // The first entry of a label is the newest; a later repeat is stale.
        if (!seen) entries.emplace_back(std::move(record->label), geometry);
    }
    return entries;
}

std::string WindowStates::serialize() const {
    nlohmann::ordered_json windows = nlohmann::ordered_json::array();
    {
        std::lock_guard lock(mutex_);
        for (const auto& [label, g] : entries_) {
            windows.push_back({{"label", label},
                               {"x", g.x},
                               {"y", g.y},
                               {"width", g.width},
                               {"height", g.height},
                               {"maximized", g.maximized}});
        }
    }
    nlohmann::ordered_json file = {{"version", kFormatVersion}, {"windows", std::move(windows)}};
    return json::to_json_text(file);
}

std::optional<platform::WindowGeometry> WindowStates::saved(std::string_view label) const {
    std::lock_guard lock(mutex_);
    for (const auto& [saved_label, geometry] : entries_) {
        if (saved_label == label) return geometry;
    }
    return std::nullopt;
}

Status WindowStates::restore(platform::Window& window,
                             std::optional<platform::LogicalSize> min_size) const {
    auto geometry = saved(window.label());
    if (!geometry) return fail("no saved state for window `" + window.label() + "`");
    // A window is never smaller than its definition allows, whatever was saved.
    if (min_size) {
        geometry->width = std::max(geometry->width, min_size->width);
        geometry->height = std::max(geometry->height, min_size->height);
    }
    return window.set_geometry(*geometry);
}

void WindowStates::put(std::string label, const platform::WindowGeometry& geometry) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == label; });
    entries_.insert(entries_.begin(), {std::move(label), geometry});
    if (entries_.size() > kMaxSavedWindows) entries_.resize(kMaxSavedWindows);
}

void WindowStates::remember(const platform::Window& window) {
    auto geometry = window.geometry();
    if (!geometry || !usable(*geometry)) return;
    put(window.label(), *geometry);
}

void WindowStates::track_until_closed(const std::shared_ptr<platform::Window>& window) {
    std::weak_ptr<WindowStates> weak_states = weak_from_this();
    std::weak_ptr<platform::Window> weak_window = window;
    window->set_event_handler([weak_states, weak_window](platform::WindowEvent& event) {
        if (event.kind != platform::WindowEvent::Kind::CloseRequested) return;
        auto states = weak_states.lock();
        auto closing = weak_window.lock();
        if (states && closing) states->remember(*closing);
    });
}

Status WindowStates::save(const std::vector<std::shared_ptr<platform::Window>>& open_windows) {
    // The earliest window ends up newest, so "main" (built first) is the last to be dropped.
    for (auto it = open_windows.rbegin(); it != open_windows.rend(); ++it) {
        if (*it) remember(**it);
    }
    TAVRO_TRY(files::create_private_dir(file_.parent_path()));
    return files::write_atomic(file_, serialize());
}

}  // namespace tavro::shell
