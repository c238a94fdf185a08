// A user's program copying rich content on Wayland, as clipboard tools do
// through data control: "rich_copy NAME" offers HTML, text and a PNG, each
// type its own bytes made from NAME, prints "owner" once it is the
// selection, and ends when something else is copied or the compositor goes.
#include <cstdio>

#include "fakes/current_desktop/rich_content.h"
#include "platform/wayland_seat.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rich_copy NAME\n");
    return 2;
  }
  const QString name = QString::fromLocal8Bit(argv[1]);
  const auto seat = pv::WaylandSeat::connect(false);
  if (!seat || !seat->has_data_control()) {
    std::fprintf(stderr, "rich_copy: no data control\n");
    return 1;
  }
  const pv::SelectionContents rich{{{QStringLiteral("text/html"), rich_content::html(name)},
                                    {QStringLiteral("text/plain;charset=utf-8"), name.toUtf8()},
                                    {QStringLiteral("text/plain"), name.toUtf8()},
                                    {QStringLiteral("image/png"), rich_content::png(name)}}};
  const std::uint64_t token = seat->set_selection(rich);
  if (token == 0) return 1;
  std::printf("owner\n");
  std::fflush(stdout);
  seat->wait_until_replaced(token, -1);
  return 0;
}
