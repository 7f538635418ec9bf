/*
 * Keeps JSON payloads by label in one process-wide map; push and get hold its mutex throughout, so
 * a replacement or a take is a single step.
 */
#include "desktops/window_payload.h"

#include <unordered_map>

#include "runtime/locks.h"

namespace veko::window_payload {
namespace {

using PayloadMap = std::unordered_map<std::string, Json>;

// WINDOW_PAYLOADS: created on first use, kept for the process.
fw::Mutex<PayloadMap>& window_payloads() {
    // Never deleted, so no destructor runs at exit while another thread may still use the map.
    static auto* map = new fw::Mutex<PayloadMap>();
    return *map;
}

}  // namespace

CommandResult push(std::string label, Json payload) {
    auto map = window_payloads().lock();
    auto [it, inserted] = map->try_emplace(std::move(label), std::move(payload));
    if (inserted) return Json(nullptr);
    // try_emplace leaves its arguments unmoved when the label exists, so payload is still intact
    // here.
    Json replaced = std::exchange(it->second, std::move(payload));
    return replaced;
}

CommandResult get(const std::string& label, bool once) {
    auto map = window_payloads().lock();
    auto it = map->find(label);
    if (it == map->end()) return Json(nullptr);
    if (!once) return it->second;
    Json taken = std::move(it->second);
    map->erase(it);
    return taken;
}

}  // namespace veko::window_payload
