#include "repository/im_message_repository.h"

#include "log/log.h"

namespace veko::repository::im_message_repository {
namespace {
constexpr const char* kTarget = "veko_app_lib::repository::im_message_repository";
}

std::atomic<bool> deleted_message_table_ready{false};
std::atomic<bool> clear_record_table_ready{false};

void reset_table_init_flags() {
    deleted_message_table_ready.store(false);
    clear_record_table_ready.store(false);
    VK_INFO(kTarget, "Table initialization flags have been reset");
}

}  // namespace veko::repository::im_message_repository
