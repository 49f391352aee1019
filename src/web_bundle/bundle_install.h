// Installation of a downloaded web-bundle zip as a version folder of the store, left pending for
// the next start.
//
// Nothing in the zip is trusted: its SHA-256 must equal the signed digest before anything is
// unpacked, every entry name must stay inside the unpack folder, the entry count and the bytes
// actually written are bounded (the sizes the archive declares are never consulted), only stored
// and deflated entries without encryption are read, and "index.html" must stand at the top. The
// version folder appears complete in one rename; files are written 0644 and folders 0755, and
// nothing but plain files and folders is ever created (no links, whatever the archive says).
//
// `install_bundle`, in this order:
//   1. the zip file is opened and hashed; a digest other than the manifest's `sha256` (compared
//      without regard to letter case) fails with Digest, and nothing is written or moved;
//   2. "staging" is created (with the root) if missing;
//   3. the zip is moved into it as the zip copy "{version}.zip" (renamed; copied when it lies on
//      another file system);
//   4. a leftover unpack folder "staging/{version}.partial" is removed;
//   5. the archive's end record is read (base/zip_names.h); more than 20,000 entries: "too many
//      entries", before any entry is read;
//   6. its central directory is read, and the archive opened with the zip library over the same
//      open file; the two readings must agree on every entry;
//   7. the unpack folder is created;
//   8. each entry in directory order:
//      1. it is opened (an encrypted entry or another method than stored or deflate is refused);
//      2. its name must be safe, else "unsafe path `{name}`";
//      3. the target is the unpack folder joined with the name's components;
//      4. a directory entry (name ending in "/" or "\") creates its folders and nothing more;
//      5. a file entry creates its parent folders and the file (0644);
//      6. its allowance is the smaller of the per-entry limit and what the total limit leaves;
//      7. its bytes are copied through one 32,768-byte buffer; a read that takes the count past
//         the allowance fails with "unpacked size too large" before it is written; a failing read
//         (a corrupt stream, a CRC mismatch: "Invalid checksum") is Io;
//      8. the file is closed and its count added to the total;
//   9. "index.html" must be a regular file at the top: else "no index.html at the top level";
//   10. the unpacked files are flushed to the device, so a power cut cannot leave a version
//       folder with empty files behind a pending marker;
//   11. an existing version folder of the same name is removed, and the unpack folder renamed to
//       it; the root is flushed, so the folder's name is on the device before a marker names it;
//   12. the "pending" marker is set to the version;
//   13. the zip copy is removed.
// A failure in steps 5 to 10 removes the unpack folder; the zip copy stays until the next prune.
//
// Concurrency: one install at a time (the update check's lock); the caller announces the version
// to the store's gate (store_gate.h) for the whole download and install, so that no prune takes
// "staging" or the new folder away meanwhile. Blocking file-system work on the caller's thread;
// memory stays the same whatever the zip's size (the zip is read from its file, entries stream
// through one buffer).
#pragma once

#include <cstddef>
#include <filesystem>

#include "base/errors.h"
#include "update_source/bundle_error.h"
#include "web_bundle/manifest.h"
#include "web_bundle/web_bundle_paths.h"

namespace tavro::web_bundle {

// Where the update check downloads the zip of `version`: its temporary name in "staging".
[[nodiscard]] std::filesystem::path download_path(const WebBundlePaths& paths,
                                                  std::string_view version);

// Creates "staging" (and the root) for a download. Io on failure.
[[nodiscard]] Result<void, update_source::BundleError> prepare_staging(const WebBundlePaths& paths);

// Installs the zip at `zip_file` for `manifest`; the file is taken over (moved into "staging").
[[nodiscard]] Result<void, update_source::BundleError> install_bundle(
    const WebBundlePaths& paths, const Manifest& manifest, const std::filesystem::path& zip_file);

}  // namespace tavro::web_bundle
