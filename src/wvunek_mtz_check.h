// A structural check of an MTZ file, made before the file reaches libccp4 and Clipper:
// both crash, hang or end the process on some damaged files instead of reporting them.
#ifndef WVUNEK_MTZ_CHECK_H
#define WVUNEK_MTZ_CHECK_H

#include <string>

// True when the file's header and records are consistent enough for the MTZ reader.
// On false, `reason` says what is wrong (for the tests; the log shows one message).
bool mtz_file_is_consistent(const std::string& path, std::string* reason = nullptr);

#endif
