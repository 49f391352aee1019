/*
 * Keeps the last known geometry of windows by label, newest first and capped at kMaxSavedWindows,
 * and stores it as a versioned JSON file. load reads and parses the file once at start; restore
 * looks a label up and moves the result onto the current work areas; remember, called on a close
 * request through track_until_closed and for every open window by save, records geometry through
 * put; save then writes the list back atomically. saved, put and serialize take mutex_ around
 * entries_.
 */
#include "shell/window_state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace tavro::shell {

namespace {

// parse drops the whole file when its "version" differs from this.
constexpr std::uint32_t kFormatVersion = 1;

struct SavedWindowRecord {
    std::string label;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool maximized = false;

    // Only "maximized" may be absent (false then); an entry missing any other field fails and
    // parse skips just that entry.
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

double right(const platform::LogicalRect& r) {
    return r.x + r.width;
}
double bottom(const platform::LogicalRect& r) {
    return r.y + r.height;
}

// Area of the intersection, zero when the rectangles are apart or only touch; a 100x100 at (0,0)
// and one at (50,50) give 50x50 = 2500.
double overlap(const platform::LogicalRect& a, const platform::LogicalRect& b) {
    const double width = std::min(right(a), right(b)) - std::max(a.x, b.x);
    const double height = std::min(bottom(a), bottom(b)) - std::max(a.y, b.y);
    return width > 0 && height > 0 ? width * height : 0;
}

// Whether `areas` together cover all of `rect`: cut into columns at every vertical edge of an
// area, each column must be covered from top to bottom by the areas that span it.
bool covered(const platform::LogicalRect& rect, std::span<const platform::LogicalRect> areas) {
    // Example: rect x 0..200, y 0..100, areas x 0..100 and x 100..200 both y 0..100; edges become
    // {0,100,200}, each column is spanned by one area reaching 100, so it is covered; with a gap
    // between the areas the column over the gap has no spans, reached stays at rect.y and the
    // result is false.
    std::vector<double> edges = {rect.x, right(rect)};
    for (const auto& area : areas) {
        for (const double edge : {area.x, right(area)}) {
            if (edge > rect.x && edge < right(rect)) edges.push_back(edge);
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        std::vector<std::pair<double, double>> spans;
        for (const auto& area : areas) {
            // An area counts for a column only if it spans the column's full width; the edge cuts
            // guarantee no area starts or ends inside one.
            if (area.x <= edges[i] && right(area) >= edges[i + 1])
                spans.emplace_back(area.y, bottom(area));
        }
        std::sort(spans.begin(), spans.end());
        double reached = rect.y;
        for (const auto& [top, end] : spans) {
            // Spans sorted by top are joined while they touch or overlap; a gap above what is
            // reached ends the walk, leaving the column short of the bottom.
            if (top > reached) break;
            reached = std::max(reached, end);
        }
        if (reached < bottom(rect)) return false;
    }
    return true;
}

// Rejects NaN, infinities, coordinates beyond kMaxWindowCoordinate in magnitude, and zero,
// negative or larger-than-kMaxWindowExtent sizes; applied both to file entries and to geometry
// read from a live window.
bool usable(const platform::WindowGeometry& g) {
    const auto coordinate = [](double v) {
        return std::isfinite(v) && std::fabs(v) <= kMaxWindowCoordinate;
    };
    const auto extent = [](double v) { return std::isfinite(v) && v > 0 && v <= kMaxWindowExtent; };
    return coordinate(g.x) && coordinate(g.y) && extent(g.width) && extent(g.height);
}

}  // namespace

// Made shared because track_until_closed hands out weak_from_this; the result of the temporary
// cleanup is ignored.
std::shared_ptr<WindowStates> WindowStates::load(std::filesystem::path file) {
    auto states = std::make_shared<WindowStates>(std::move(file));
    // A save cut short in an earlier run left its temporary; nothing saves before the next exit.
    (void)files::remove_write_atomic_temporaries(states->file_.parent_path(),  // next start
                                                 states->file_.filename().string());
    auto text = files::read_file_if_exists(states->file_, kMaxWindowStateFileBytes,
                                           files::FileKinds::RegularOnly);
    // A failed read or an absent file starts with no saved windows, as does a file parse rejects.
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
        // The cap counts accepted entries only, so skipped bad entries do not use up places.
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

// Writes entries in stored order, newest first, which is the order parse's first-one-wins rule
// expects when reading it back.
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

platform::WindowGeometry place_on_screen(platform::WindowGeometry saved,
                                         std::span<const platform::LogicalRect> work_areas,
                                         std::optional<platform::LogicalSize> min_size) {
    // 1. Nothing known, or on the work areas: as saved.
    const platform::LogicalRect rect{saved.x, saved.y, saved.width, saved.height};
    if (work_areas.empty() || covered(rect, work_areas)) return saved;
    // 2. The monitor that holds most of it, else the primary.
    const platform::LogicalRect* monitor = &work_areas.front();
    double most = 0;
    for (const auto& area : work_areas) {
        if (const double held = overlap(rect, area); held > most) {
            most = held;
            monitor = &area;
        }
    }
    const platform::LogicalSize least = min_size.value_or(platform::LogicalSize{});
    // Example: saved 3000x1000 on a 1920x1080 area at (0,0) becomes 1920x1000 at x 0, y
    // floor(80/2) = 40; a min_size wider than the area keeps the window wider, and max(0.0, ...)
    // pins it to the area's left edge instead of a negative offset.
    saved.width = std::max(std::min(saved.width, monitor->width), least.width);
    saved.height = std::max(std::min(saved.height, monitor->height), least.height);
    saved.x = monitor->x + std::max(0.0, std::floor((monitor->width - saved.width) / 2));
    saved.y = monitor->y + std::max(0.0, std::floor((monitor->height - saved.height) / 2));
    return saved;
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
    // The saved place where it is on a monitor now; a window that cannot tell keeps it.
    auto work_areas = window.work_areas();
    // When the window cannot report work areas, the saved place is used unchanged.
    if (work_areas) geometry = place_on_screen(*geometry, *work_areas, min_size);
    return window.set_geometry(*geometry);
}

void WindowStates::put(std::string label, const platform::WindowGeometry& geometry) {
    std::lock_guard lock(mutex_);
    // Replacing an existing label moves it to the front; the resize drops the oldest entries
    // beyond the cap.
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == label; });
    entries_.insert(entries_.begin(), {std::move(label), geometry});
    if (entries_.size() > kMaxSavedWindows) entries_.resize(kMaxSavedWindows);
}

void WindowStates::remember(const platform::Window& window) {
    auto geometry = window.geometry();
    // A window whose geometry cannot be read or is unusable leaves its previous entry in place.
    if (!geometry || !usable(*geometry)) return;
    put(window.label(), *geometry);
}

void WindowStates::track_until_closed(const std::shared_ptr<platform::Window>& window) {
    std::weak_ptr<WindowStates> weak_states = weak_from_this();
    std::weak_ptr<platform::Window> weak_window = window;
    // The handler holds only weak pointers, so it keeps neither the store nor the window alive,
    // and ignores every event but a close request.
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
        // Null windows are skipped.
        if (*it) remember(**it);
    }
    // The in-memory list is already updated when directory creation or the atomic write fails; the
    // failure is only returned.
    TAVRO_TRY(files::create_private_dir(file_.parent_path()));
    return files::write_atomic(file_, serialize());
}

}  // namespace tavro::shell
