#include "base/error.h"

namespace ostrel {

std::string Error::display() const {
    std::string out = chain_.front();
    if (chain_.size() > 1) {
        out += "\n\nCaused by:";
        for (size_t i = 1; i < chain_.size(); ++i) {
            out += "\n    ";
            out += chain_[i];
        }
    }
    return out;
}

}  // namespace ostrel
