#include "jcore/container/tlv.h"

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jcore.tlv");

namespace jme {

std::optional<tlv_info> tlv_parse(byte_span data) {
    byte_reader in(data);
    tlv_info item;
    item.type = in.u8();
    item.value = in.take(in.be32());
    if (!in.ok()) {
        JME_ERR("tlv_parse(data_len[%zu]) failed with incomplete item.", data.size());
        return std::nullopt;
    }
    if (const size_t size = item.value.size(); size == 1 || size == 2 || size == 4) {
        item.number = static_cast<uint32_t>(byte_reader(item.value).big_endian(size));
    }
    return item;
}

}  // namespace jme
