// Watches an X display for the map of the first top-level window of a class
// and keeps what the screen shows in that window's place from the moment it
// is mapped and wholly on the screen:
// each picture that differs from the one before, with its time since the
// map and its size, until its standard input ends or a bound runs out.
//   qm_first_frames <display> <window class> <out dir> <bound seconds>
// Prints "ready" once it listens, then, per kept picture, a line
// "frame <index> <ms since the map> <width> <height> <pixels shown> <share of
// the most common colour> <colours> <1 when all of it is the root's white>
// <the most common colour, rrggbb>" over the pixels that no other window covers (the picture is
// <out dir>/frame-<index>.ppm), and "done" or "timeout" at the end. The
// display's root is white ("Xvfb -wr"): where the window has drawn nothing
// yet the root shows through.
#include <xcb/xcb.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

bool HasClass(xcb_connection_t* c, xcb_window_t w, const std::string& cls) {
  xcb_get_property_cookie_t ck = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
  xcb_get_property_reply_t* r = xcb_get_property_reply(c, ck, nullptr);
  if (!r) return false;
  std::string value(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
  free(r);
  // Instance name, NUL, class name, NUL.
  size_t nul = value.find('\0');
  return nul != std::string::npos && value.compare(nul + 1, cls.size() + 1, cls + std::string(1, '\0')) == 0;
}

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::vector<bool> covered;  // under another window that lies above it
};

// Marks what other windows above `w` (mapped children of the root later in
// the stacking order) cover of it, at `origin` on the root.
void MarkCovered(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, int x0, int y0, Picture* p) {
  p->covered.assign(size_t(p->width) * p->height, false);
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return;
  xcb_window_t* kids = xcb_query_tree_children(tree);
  int n = xcb_query_tree_children_length(tree);
  bool above = false;
  for (int i = 0; i < n; ++i) {
    if (kids[i] == w) {
      above = true;
      continue;
    }
    if (!above) continue;
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
    bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    if (!viewable) continue;
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), nullptr);
    if (!g) continue;
    int l = g->x - x0, t = g->y - y0, r = l + g->width + 2 * g->border_width, b = t + g->height + 2 * g->border_width;
    free(g);
    for (int y = std::max(t, 0); y < std::min(b, p->height); ++y)
      for (int x = std::max(l, 0); x < std::min(r, p->width); ++x) p->covered[size_t(y) * p->width + x] = true;
  }
  free(tree);
}

// What the picture shows where nothing covers it: how many pixels, the share
// of its most common colour and how many colours.
struct Stats {
  long shown = 0;
  double plain = 0;
  size_t colours = 0;
  unsigned most_colour = 0;  // 0xRRGGBB
  bool all_root = false;     // every shown pixel is the root's own colour
};

Stats Measure(const Picture& p, unsigned root_colour) {
  std::unordered_map<unsigned, long> counts;
  Stats s;
  for (size_t i = 0, n = size_t(p.width) * p.height; i < n; ++i) {
    if (p.covered[i]) continue;
    unsigned v = unsigned(p.rgb[i * 3]) << 16 | unsigned(p.rgb[i * 3 + 1]) << 8 | p.rgb[i * 3 + 2];
    ++counts[v];
    ++s.shown;
  }
  long most = 0;
  for (const auto& [colour, count] : counts) {
    if (count > most) {
      most = count;
      s.most_colour = colour;
    }
  }
  s.plain = s.shown ? double(most) / s.shown : 0;
  s.colours = counts.size();
  s.all_root = s.shown > 0 && counts.size() == 1 && counts.count(root_colour) == 1;
  return s;
}

// The screen's pixels where the window is, with the server held so that the
// window's place and its pixels are of one moment. False once it is gone.
bool Grab(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, Picture* out) {
  xcb_grab_server(c);
  bool ok = false;
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  xcb_translate_coordinates_reply_t* t =
      g ? xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr) : nullptr;
  out->width = out->height = 0;
  xcb_get_geometry_reply_t* screen = g && t ? xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr) : nullptr;
  // A window not wholly on the screen (mapped beyond it) shows nothing yet.
  const bool on_screen = screen && t && g && t->dst_x >= 0 && t->dst_y >= 0 && t->dst_x + g->width <= screen->width &&
                         t->dst_y + g->height <= screen->height;
  free(screen);
  if (g && t && !on_screen) ok = true;
  if (g && t && on_screen && g->width > 0 && g->height > 0) {
    xcb_get_image_reply_t* img = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, t->dst_x, t->dst_y, g->width, g->height, ~0u), nullptr);
    if (img && img->depth == 24 && xcb_get_image_data_length(img) >= int(g->width) * g->height * 4) {
      const unsigned char* p = xcb_get_image_data(img);
      out->width = g->width;
      out->height = g->height;
      out->rgb.resize(size_t(g->width) * g->height * 3);
      for (size_t i = 0, n = size_t(g->width) * g->height; i < n; ++i) {
        out->rgb[i * 3] = p[i * 4 + 2];
        out->rgb[i * 3 + 1] = p[i * 4 + 1];
        out->rgb[i * 3 + 2] = p[i * 4];
      }
      MarkCovered(c, root, w, t->dst_x, t->dst_y, out);
      ok = true;
    }
    free(img);
  }
  free(t);
  free(g);
  xcb_ungrab_server(c);
  xcb_flush(c);
  return ok;
}

bool Write(const std::string& file, const Picture& p) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", p.width, p.height);
  bool ok = std::fwrite(p.rgb.data(), 1, p.rgb.size(), f) == p.rgb.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <display> <window class> <out dir> <bound seconds>\n", argv[0]);
    return 2;
  }
  const std::string cls = argv[2], dir = argv[3];
  const long bound_ms = std::atol(argv[4]) * 1000;
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(argv[1], &screen_no);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot open display %s\n", argv[1]);
    return 2;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;
  const unsigned root_colour = it.data->white_pixel & 0xffffff;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask));
  std::printf("ready\n");
  std::fflush(stdout);

  const Clock::time_point start = Clock::now();
  xcb_window_t window = 0;
  pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
  while (!window) {
    if (MsSince(start) > bound_ms) {
      std::printf("timeout\n");
      return 1;
    }
    xcb_generic_event_t* e = xcb_poll_for_event(c);
    if (!e) {
      if (xcb_connection_has_error(c)) return 2;
      poll(&pfd, 1, 100);
      continue;
    }
    if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
      auto* m = reinterpret_cast<xcb_map_notify_event_t*>(e);
      if (HasClass(c, m->window, cls)) window = m->window;
    }
    free(e);
  }

  // From the map on, as fast as the server answers (times count from the map).
  const Clock::time_point mapped = Clock::now();
  Picture last, now;
  int index = 0;
  const int kMaxFrames = 200;
  for (;;) {
    if (MsSince(start) > bound_ms) {
      std::printf("timeout\n");
      return 1;
    }
    if (!Grab(c, root, window, &now)) {
      std::printf("gone\n");
      return 1;
    }
    if (now.width == 0) {
      // Not on the screen: nothing to keep.
    } else if (now.width != last.width || now.height != last.height || now.rgb != last.rgb) {
      if (index < kMaxFrames) {
        Write(dir + "/frame-" + std::to_string(index) + ".ppm", now);
        Stats st = Measure(now, root_colour);
        std::printf("frame %d %ld %d %d %ld %.4f %zu %d %06x\n", index, MsSince(mapped), now.width, now.height,
                    st.shown, st.plain, st.colours, st.all_root ? 1 : 0, st.most_colour);
        std::fflush(stdout);
      }
      ++index;
      std::swap(last, now);
    }
    // Drain the events that piled up meanwhile.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) free(e);
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char buf[64];
      if (read(0, buf, sizeof(buf)) <= 0) {
        std::printf("done\n");
        return 0;
      }
    }
  }
}
