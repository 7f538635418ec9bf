/*
 * Moves the given handler into a new plugin object, returned as a shared pointer.
 */
#include "plugins/single_instance/single_instance.h"

namespace veko::fw::plugins {

std::shared_ptr<Plugin> single_instance(SecondStartHandler handler) {
    return std::make_shared<SingleInstance>(std::move(handler));
}

}  // namespace veko::fw::plugins
