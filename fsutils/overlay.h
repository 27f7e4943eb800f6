// The overlay root: switching between the tmpfs overlay, the store and an external root.
#pragma once

#include "fsutils/volume.h"

#include <functional>
#include <string>

enum fs_state { FS_STATE_UNKNOWN = 0, FS_STATE_PENDING = 1, FS_STATE_READY = 2 };

// The state of the overlay in DIR (its .fs_state link); unknown when unreadable.
int fs_state_get(const std::string &dir);
// Replaces the link atomically; 0 or -1.
[[nodiscard]] int fs_state_set(const std::string &dir, int state);

// Depth-first over the subdirectories of DIR (no dot names, no links), then DIR itself.
void foreachdir(const std::string &dir, const std::function<void(const std::string &)> &action);
// Deletes the entries of DIR's tree, keeping fwupgrade.tgz when KEEP is set.
void overlay_delete(const std::string &dir, bool keep);
// Applies the whiteout links of DIR (with a trailing slash) to the merged root.
void handle_whiteout(const std::string &dir);

// 0 on success, -1 on failure.
[[nodiscard]] int pivot(const std::string &new_root, const std::string &old_root);
[[nodiscard]] int fopivot(const std::string &upper, const std::string &lower_root);
[[nodiscard]] int mount_move(const std::string &old_root, const std::string &new_root, const std::string &dir);
[[nodiscard]] int ramoverlay();
// 0 when the root was switched (to the store or to the tmpfs fallback).
[[nodiscard]] int mount_overlay(volume *v);
[[nodiscard]] int jffs2_switch(volume *v);
// 0 when an external root took over; PREFIX "" means the root itself.
[[nodiscard]] int mount_extroot(const char *prefix);
// The snapshot layout's mount; always -1 (the caller ignores it).
int mount_snapshot(volume *v);
