#pragma once
// Comparison of secrets (tokens, keys) whose time does not depend on where the bytes differ.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::secret {

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);
inline void wipe(std::string& text) { wipe(text.data(), text.size()); }
inline void wipe(std::span<std::uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }

// Bytes of a key, a random draw or a private file: zeros before the memory goes back, on every
// path. A vector, not a string, so that a move hands over the one buffer and leaves no copy behind.
class Wiped {
public:
    Wiped() = default;
    explicit Wiped(std::size_t size) : bytes_(size, 0) {}
    Wiped(const void* data, std::size_t size);
    ~Wiped() { clear(); }
    Wiped(Wiped&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    Wiped& operator=(Wiped&& other) noexcept;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<std::uint8_t> span() { return bytes_; }
    std::span<const std::uint8_t> span() const { return bytes_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
    // Shrinks without giving memory back; what is cut off is zeroed first.
    void resize_down(std::size_t size);
    // Zeros, then empty.
    void clear();

private:
    std::vector<std::uint8_t> bytes_;
};

// True when `a` and `b` hold the same bytes. Runs over the longer of the two, so neither the
// position of the first difference nor the secret's prefix can be timed.
bool equal(std::string_view a, std::string_view b);

} // namespace common::secret
