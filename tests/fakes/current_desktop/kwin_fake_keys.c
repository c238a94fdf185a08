/* Keys and a pointer through KWin's fake input, as a plugged-in keyboard
   gives them. Reads lines from its standard input: "d CODE" / "u CODE"
   (evdev key down / up), "s MS" (wait), "p X Y" (pointer to X,Y), "c" (left
   click). Prints "ready" once KWin lets it in, and "done" after each line,
   when KWin has the event. Exits 2 when KWin does not offer fake input to
   this program (KWin grants it through a desktop file naming the
   program's path with X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input). */
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client.h"

static struct org_kde_kwin_fake_input* fake_input;

static void global_added(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                         uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}
static void global_removed(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener registry_listener = {global_added, global_removed};

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "kwin_fake_keys: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!fake_input) {
    fprintf(stderr, "kwin_fake_keys: KWin offers no fake input (version 4) to this program\n");
    return 2;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "parlovance tests", "keys of the desktop tests");
  wl_display_roundtrip(display);
  printf("ready\n");
  fflush(stdout);
  char line[128];
  while (fgets(line, sizeof line, stdin)) {
    char c = 0;
    int a = 0, b = 0;
    int n = sscanf(line, " %c %d %d", &c, &a, &b);
    if (n >= 2 && c == 's') {
      usleep((useconds_t)a * 1000);
    } else if (n >= 2 && (c == 'd' || c == 'u')) {
      org_kde_kwin_fake_input_keyboard_key(fake_input, (uint32_t)a, c == 'd' ? 1 : 0);
    } else if (n == 3 && c == 'p') {
      org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_int(a), wl_fixed_from_int(b));
    } else if (n >= 1 && c == 'c') {
      org_kde_kwin_fake_input_button(fake_input, 0x110 /* BTN_LEFT */, 1);
      wl_display_roundtrip(display);
      usleep(60000);
      org_kde_kwin_fake_input_button(fake_input, 0x110, 0);
    } else {
      continue;
    }
    if (wl_display_roundtrip(display) < 0) {
      fprintf(stderr, "kwin_fake_keys: KWin closed the connection\n");
      return 4;
    }
    printf("done\n");
    fflush(stdout);
  }
  return 0;
}
