// The two transports as a table, with the figures in which they differ.
#pragma once

#include <array>
#include <ostream>

#include "jp2pex/p2pex.h"
#include "jutp/utp.h"

namespace jme::test {

struct transport {
    const char* name;
    p2p::node_ptr (*create)(const p2p::node_create_param&);
    const char* nat_test_variable;
    size_t max_payload;
    size_t window;

    bool is_jutp() const { return create == utp_create; }

    friend std::ostream& operator<<(std::ostream& out, const transport& kind) { return out << kind.name; }
};

inline constexpr transport jp2pex_transport{"jp2pex", p2pex_create, "nat_test", 1270, 50};
inline constexpr transport jutp_transport{"jutp", utp_create, "utp_nat_test", 1244, 64};
inline constexpr std::array transports{jp2pex_transport, jutp_transport};

}  // namespace jme::test
