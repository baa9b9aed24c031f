// Sequence checks of the network receiver, kept apart from sockets so they can be tested datagram by datagram.
// Called by NetReceiver for every accepted datagram of a stream index.
#include "net/net_sequence.h"

namespace tessel::net {

NetSequenceVerdict judge_net_sequence(NetSequenceState& st, std::uint16_t sequence) {
    using Kind = NetSequenceVerdict::Kind;
    if (!st.last) {
        st.last = sequence;
        return {Kind::Accept, 0};
    }
    const auto d = static_cast<std::uint16_t>(sequence - *st.last);
    if (d == 0 || d >= 32767) {
        if (++st.late > NET_LATE_RESET_COUNT) {
            st.last = sequence;
            st.late = 0;
            return {Kind::Reset, 0};
        }
        return {Kind::Drop, 0};
    }
    st.last = sequence;
    st.late = 0;
    if (d > NET_MAX_CONCEALED_GAP) return {Kind::Reset, 0};
    return {Kind::Accept, static_cast<std::uint16_t>(d - 1)};
}

}  // namespace tessel::net
