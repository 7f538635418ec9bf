#pragma once
// Database access for the cached messages.

#include <atomic>

namespace veko::repository::im_message_repository {

// Whether the creation statement of im_deleted_message (resp. im_room_clear_record) has
// succeeded on the database file that is open now. Process-wide; not tied to a file, so a switch
// of the file must reset them.
extern std::atomic<bool> deleted_message_table_ready;
extern std::atomic<bool> clear_record_table_ready;

// Clears both flags, so the next use creates the two tables in the newly opened file.
void reset_table_init_flags();

}  // namespace veko::repository::im_message_repository
