/*
 * Converts a Failing to and from its JSON array, count first and time second in both directions.
 */
#include "records/chore.h"

namespace ostrel {

bool json::Codec<Failing>::read(Reader& r, Failing& v) {
    std::vector<std::uint64_t> numbers;
    if (!r.read(numbers)) return false;
    if (numbers.size() != 2)
        return r.fail_data("invalid length " + std::to_string(numbers.size()) + ", expected a tuple of size 2");
    // Read as 64 bits, 4294967296 is refused here; the cast below would cut it to 0.
    if (numbers[0] > UINT32_MAX)
        return r.fail_data("invalid value: integer `" + std::to_string(numbers[0]) + "`, expected u32");
    v.count = static_cast<std::uint32_t>(numbers[0]);
    v.at = numbers[1];
    return true;
}

void json::Codec<Failing>::write(Writer& w, const Failing& v) {
    w.begin_array();
    w.integer(static_cast<std::uint64_t>(v.count));
    w.integer(v.at);
    w.end_array();
}

}  // namespace ostrel
