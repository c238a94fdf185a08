#pragma once
// The data-control protocols, wlr's and ext's, as one set of calls, and
// which of them a client binds: plain C++ over libwayland-client, shared by
// the program's seat and the clipboard keeper.
#include <wayland-client.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "wayland_protocols/ext-data-control-v1-client.h"
#include "wayland_protocols/wlr-data-control-unstable-v1-client.h"

namespace pv {

// wlr's data control and ext's are one protocol under two prefixes (ext's
// has the primary selection from its first version): the same calls for both.
#define PV_DATA_CONTROL_CALLS(NAME, P, MAX_VERSION_, PRIMARY_SINCE_)                                         \
  struct NAME {                                                                                             \
    using Manager = P##_manager_v1;                                                                         \
    using Device = P##_device_v1;                                                                           \
    using Source = P##_source_v1;                                                                           \
    using Offer = P##_offer_v1;                                                                             \
    using DeviceListener = P##_device_v1_listener;                                                          \
    using SourceListener = P##_source_v1_listener;                                                          \
    using OfferListener = P##_offer_v1_listener;                                                            \
    static constexpr std::uint32_t MAX_VERSION = MAX_VERSION_;                                              \
    static constexpr std::uint32_t PRIMARY_SINCE = PRIMARY_SINCE_;                                          \
    static const wl_interface& manager_interface() { return P##_manager_v1_interface; }                     \
    static Device* get_device(Manager* m, wl_seat* seat) { return P##_manager_v1_get_data_device(m, seat); } \
    static Source* create_source(Manager* m) { return P##_manager_v1_create_data_source(m); }               \
    static void destroy(Manager* m) { P##_manager_v1_destroy(m); }                                          \
    static void listen(Device* d, const DeviceListener* l, void* data) { P##_device_v1_add_listener(d, l, data); } \
    static void set_selection(Device* d, Source* s) { P##_device_v1_set_selection(d, s); }                  \
    static void set_primary_selection(Device* d, Source* s) { P##_device_v1_set_primary_selection(d, s); }  \
    static void destroy(Device* d) { P##_device_v1_destroy(d); }                                            \
    static void listen(Source* s, const SourceListener* l, void* data) { P##_source_v1_add_listener(s, l, data); } \
    static void offer(Source* s, const char* mime) { P##_source_v1_offer(s, mime); }                        \
    static void destroy(Source* s) { P##_source_v1_destroy(s); }                                            \
    static void listen(Offer* o, const OfferListener* l, void* data) { P##_offer_v1_add_listener(o, l, data); } \
    static void receive(Offer* o, const char* mime, int fd) { P##_offer_v1_receive(o, mime, fd); }          \
    static void destroy(Offer* o) { P##_offer_v1_destroy(o); }                                              \
  }

PV_DATA_CONTROL_CALLS(WlrDataControl, zwlr_data_control, 2u,
                      ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION_SINCE_VERSION);
PV_DATA_CONTROL_CALLS(ExtDataControl, ext_data_control, 1u,
                      EXT_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION_SINCE_VERSION);
#undef PV_DATA_CONTROL_CALLS

struct DataControlPick {
  const wl_interface* manager = nullptr;
  std::uint32_t version = 0;
  bool primary_selection = false;  // that version sets the primary selection too
};

// From the versions of each manager the compositor offers (0: none): ext's
// where offered, else wlr's, at the highest version both sides know.
inline std::optional<DataControlPick> pick_data_control(std::uint32_t ext_offered, std::uint32_t wlr_offered) {
  // ext's is the one that desktops beyond wlroots take up (KWin 6.7 offers
  // it alone); the wlr one is kept for the compositors that have no other.
  const auto choice = [](const wl_interface& manager, std::uint32_t version, std::uint32_t max_version,
                         std::uint32_t primary_since) {
    const std::uint32_t bound = std::min(version, max_version);
    return DataControlPick{&manager, bound, bound >= primary_since};
  };
  if (ext_offered)
    return choice(ExtDataControl::manager_interface(), ext_offered, ExtDataControl::MAX_VERSION,
                  ExtDataControl::PRIMARY_SINCE);
  if (wlr_offered)
    return choice(WlrDataControl::manager_interface(), wlr_offered, WlrDataControl::MAX_VERSION,
                  WlrDataControl::PRIMARY_SINCE);
  return std::nullopt;
}

}  // namespace pv
