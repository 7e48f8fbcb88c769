#pragma once
// The system a build runs on, as a value: code that differs between macOS and Linux takes it as an
// argument defaulting to the host, so that a Linux test drives the macOS path through the same code.
namespace common::platform {

enum class Platform { Linux, MacOs };

#ifdef __APPLE__
inline constexpr Platform HOST = Platform::MacOs;
#else
inline constexpr Platform HOST = Platform::Linux;
#endif

} // namespace common::platform
