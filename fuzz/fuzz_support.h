// What the fuzz targets share: a scratch file for the bytes under test and a quiet log.
#ifndef WVUNEK_FUZZ_SUPPORT_H
#define WVUNEK_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Sends standard output to /dev/null: the readers and libccp4 print to it on every input,
// and libFuzzer reports on standard error.
void silence_standard_output();

// Writes the bytes to a file of this process (one name per target and process) and
// returns its path.
std::string write_scratch_file(const char* name, const uint8_t* data, std::size_t size);

// Makes an installation root of this process, with its data directory, and points
// WVUNEK at it; returns the root.
std::string make_installation_root();

// Writes the bytes to `path`, replacing what it held.
void write_bytes(const std::string& path, const uint8_t* data, std::size_t size);

#endif
