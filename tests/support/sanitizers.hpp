#pragma once

namespace kiv::test {

// Whether this build runs under AddressSanitizer, whose allocator and checks
// change what a few tests measure (memory handed back, descriptors in use).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#else
constexpr bool kAddressSanitized = false;
#endif

}  // namespace kiv::test
