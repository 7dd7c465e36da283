// What the main window shows from the moment it maps: every frame it paints, at start on the
// splash page and across the load of a page that sets no background of its own, is dark. No
// white web view and no light toolkit ground ever shows before or between pages.
//
// The screen is read back after each frame the window paints (its frame clock's after-paint),
// through a connection of its own to the display, where the window shows on screen.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>

#include "../shell/test_support.h"
#include "config/app_context.h"
#include "window/main_window.h"

// Xlib's macros come last, and those that clash with other names go.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/x11/gdkx.h>
#undef None
#undef Status
#undef Bool

namespace qel::window {
namespace {

using namespace qel::test;

struct Pixel {
    int red, green, blue;
};

// One frame as seen on screen.
struct Frame {
    std::string when;    // what the window showed: "splash" or the page
    double light_share;  // the share of pixels lighter than any ground the pages use
    Pixel corner;        // the lower left corner, where no page draws anything but its ground
};

// A pixel counts as light when it is brighter than mid-grey: white, the toolkit's light grey,
// or the splash page's text. The text covers a small share of the window.
bool is_light(const Pixel& pixel) {
    return (pixel.red * 299 + pixel.green * 587 + pixel.blue * 114) / 1000 > 128;
}

bool is_dark_ground(const Pixel& pixel) {
    return std::max({pixel.red, pixel.green, pixel.blue}) <= 0x10;
}

// Reads the window's area of the screen after each frame that the window paints. Main thread.
class FrameRecorder {
public:
    explicit FrameRecorder(GtkWindow* window) : m_display(XOpenDisplay(nullptr)), m_window(window) {
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
        m_xid = gdk_x11_surface_get_xid(surface);
        m_gdk_display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
        m_clock = gdk_surface_get_frame_clock(surface);
        m_handler = g_signal_connect(m_clock, "after-paint", G_CALLBACK(on_after_paint), this);
    }
    ~FrameRecorder() {
        g_signal_handler_disconnect(m_clock, m_handler);
        if (m_display != nullptr) {
            XCloseDisplay(m_display);
        }
    }

    void set_showing(std::string when) { m_showing = std::move(when); }
    const std::vector<Frame>& frames() const { return m_frames; }

private:
    static void on_after_paint(GdkFrameClock*, gpointer self) {
        static_cast<FrameRecorder*>(self)->capture();
    }

    void capture() {
        if (m_display == nullptr) {
            return;
        }
        // The toolkit's drawing reaches the display server before the screen is read.
        XSync(m_gdk_display, False);
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(m_display, m_xid, &attributes) ||
            attributes.map_state != IsViewable) {
            return;
        }
        // The window's area of the screen, cut to the screen.
        int x = 0, y = 0;
        Window child = 0;
        const Window root = DefaultRootWindow(m_display);
        XTranslateCoordinates(m_display, m_xid, root, 0, 0, &x, &y, &child);
        const int screen_width = DisplayWidth(m_display, DefaultScreen(m_display));
        const int screen_height = DisplayHeight(m_display, DefaultScreen(m_display));
        const int left = std::max(x, 0), top = std::max(y, 0);
        const int width = std::min(x + attributes.width, screen_width) - left;
        const int height = std::min(y + attributes.height, screen_height) - top;
        if (width <= 8 || height <= 8) {
            return;
        }
        auto destroy = [](XImage* image) { XDestroyImage(image); };
        std::unique_ptr<XImage, decltype(destroy)> image(
            XGetImage(m_display, root, left, top, width, height, AllPlanes, ZPixmap));
        if (!image) {
            return;
        }
        auto pixel_at = [&](int px, int py) {
            const unsigned long value = XGetPixel(image.get(), px, py);
            return Pixel{static_cast<int>((value & image->red_mask) >> 16),
                         static_cast<int>((value & image->green_mask) >> 8),
                         static_cast<int>(value & image->blue_mask)};
        };
        std::size_t light = 0, sampled = 0;
        for (int py = 0; py < height; py += 3) {
            for (int px = 0; px < width; px += 3) {
                light += is_light(pixel_at(px, py)) ? 1 : 0;
                ++sampled;
            }
        }
        m_frames.push_back(
            Frame{m_showing, static_cast<double>(light) / sampled, pixel_at(4, height - 5)});
    }

    Display* m_display;
    GtkWindow* m_window;
    ::Window m_xid = 0;
    Display* m_gdk_display = nullptr;
    GdkFrameClock* m_clock = nullptr;
    gulong m_handler = 0;
    std::string m_showing = "nothing loaded yet";
    std::vector<Frame> m_frames;
};

std::string describe(std::size_t index, const Frame& frame) {
    std::ostringstream text;
    text << "frame " << index << ", " << frame.when << ": " << frame.light_share * 100
         << "% light, corner rgb(" << frame.corner.red << "," << frame.corner.green << ","
         << frame.corner.blue << ")";
    return text.str();
}

TEST(FirstFrame, EveryFrameIsDarkAtStartAndAcrossAPageWithoutItsOwnBackground) {
    TempDir root;
    PageServer server(PAGE_SERVER, root.path() / "requests.txt");
    static char program[] = "qel-test";
    static char* argv[] = {program, nullptr};

    std::unique_ptr<FrameRecorder> recorder;
    shell::Builder builder(config::app_context());
    builder.setup([&](const shell::AppHandle& app) -> std::expected<void, Error> {
        auto window = create_main_window(app);
        if (!window) {
            return std::unexpected(window.error());
        }
        // The window is mapped but has painted nothing yet: recording starts with its first frame.
        GListModel* toplevels = gtk_window_get_toplevels();
        auto* gtk_window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, 0));
        recorder = std::make_unique<FrameRecorder>(gtk_window);
        g_object_unref(gtk_window);
        return {};
    });
    auto app = builder.build(1, argv);
    ASSERT_TRUE(app.has_value()) << app.error().message;

    // Waits until the window shows `url`, loaded, and has painted `frames` more frames since.
    auto shows = [&](const shell::AppHandle& handle, const std::string& url, std::size_t frames) {
        std::size_t loaded_at = 0;
        return wait_until([&] {
            return on_main(handle, [&] {
                shell::Window* window = handle.window(MAIN_WINDOW_LABEL);
                if (loaded_at == 0 && !window->is_loading() && window->url() == url) {
                    loaded_at = recorder->frames().size() + 1;
                    recorder->set_showing(url);
                }
                return loaded_at != 0 && recorder->frames().size() >= loaded_at + frames;
            });
        });
    };

    std::jthread scenario;
    std::vector<Frame> frames;
    int status = app->run([&](const shell::AppHandle& handle, const shell::RunEvent& event) {
        if (event.kind == shell::RunEventKind::Exit) {
            // The window goes after this event, and its frame clock with it.
            frames = recorder->frames();
            recorder.reset();
        }
        if (event.kind != shell::RunEventKind::Ready) {
            return;
        }
        scenario = std::jthread([&, handle] {
            EXPECT_TRUE(shows(handle, std::string(SPLASH_URL), 5)) << "the splash page";
            const std::string page = server.origin() + "/moving";
            on_main(handle, [&] {
                recorder->set_showing("loading /moving");
                (void)handle.window(MAIN_WINDOW_LABEL)->navigate(page);
            });
            EXPECT_TRUE(shows(handle, page, 20)) << "the page without a background";
            handle.exit(0);
        });
    });
    EXPECT_EQ(status, 0);

    ASSERT_GE(frames.size(), 25u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& frame = frames[i];
        SCOPED_TRACE(describe(i, frame));
        EXPECT_LT(frame.light_share, 0.05);
        EXPECT_TRUE(is_dark_ground(frame.corner));
    }
}

}  // namespace
}  // namespace qel::window
