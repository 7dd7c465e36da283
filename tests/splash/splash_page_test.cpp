// The splash page in a real WebKit view on an X display: served from the compiled-in page
// table over the `qel` scheme, as the window shell serves it, and judged on the pixels that
// reach the screen.
//
// The pixels are read from the X window (XGetImage) rather than with WebKit's snapshot call:
// here the snapshot call kept returning one frame while the animation ran on the screen, so it
// cannot show whether the loading line moves.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>
// Xlib last: its macros (None, Status, Bool) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/x11/gdkx.h>
#undef None
#undef Status
#undef Bool

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "shell/gobject_ptr.h"

namespace {

using namespace std::chrono_literals;
using qel::shell::GBytesPtr;
using qel::shell::GCharPtr;
using qel::shell::GErrorPtr;
using qel::shell::GObjectPtr;

constexpr int VIEW_WIDTH = 800;
constexpr int VIEW_HEIGHT = 600;
constexpr std::string_view PAGE_URL = "qel://localhost/index.html";
constexpr int TRACK_WIDTH = 120;

// Generous: a loaded machine with two cores paints a software-rendered page slowly. A state
// gets half of it, so that a test whose cases all miss still ends within its time limit.
constexpr auto PATIENCE = 60s;
constexpr auto STATE_PATIENCE = 30s;

// Runs the default main context until `done` holds or the time is up.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = PATIENCE) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(1000);
        }
    }
    return true;
}

void pause_for(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    run_until([&] { return std::chrono::steady_clock::now() >= end; }, time + 1s);
}

struct Rgb {
    int r = 0, g = 0, b = 0;
    int brightest() const { return std::max({r, g, b}); }
    bool operator==(const Rgb&) const = default;
};

// Background #050505 is 5; the empty track (8 % white over it) is about 25.
bool is_lit(Rgb p) {
    return p.brightest() >= 12;
}
// The highlight's gold (#e2c27a), also where its gradient fades it into the track.
bool is_gold(Rgb p) {
    return p.r >= 50 && p.r - p.b >= 25 && p.g - p.b >= 12;
}

struct Image {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;

    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
};

// The track: rows in the middle of the view holding a run of lit pixels as wide as the track,
// with dark pixels on both sides. Text never makes such a run: words have gaps.
std::optional<Rect> find_track(const Image& image) {
    std::optional<Rect> track;
    for (int y = image.height * 2 / 5; y < image.height * 3 / 4; ++y) {
        int x = 1;
        while (x < image.width - 1) {
            if (!is_lit(image.at(x, y))) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < image.width - 1 && is_lit(image.at(x, y))) {
                ++x;
            }
            const int length = x - start;
            if (std::abs(length - TRACK_WIDTH) <= 2) {
                if (!track) {
                    track = Rect{start, y, length, 1};
                } else if (y == track->bottom()) {
                    track->height += 1;
                }
            }
        }
    }
    return track;
}

// The box around every gold pixel in `region`, or none.
std::optional<Rect> gold_box(const Image& image, Rect region) {
    int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
    for (int y = region.y; y < region.bottom(); ++y) {
        for (int x = region.x; x < region.right(); ++x) {
            if (is_gold(image.at(x, y))) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return std::nullopt;
    }
    return Rect{left, top, right - left + 1, bottom - top + 1};
}

Rect whole(const Image& image) {
    return Rect{0, 0, image.width, image.height};
}

// What the grey message looks like below the brand block, if anything is drawn there.
struct BelowBrand {
    int lit = 0;           // pixels clearly drawn (brightest channel 60 or more)
    int message_grey = 0;  // pixels of the message's own colour, #a1a1aa
    int brightest = 0;
    Rect extent;  // the box around the drawn pixels
};

BelowBrand below_brand(const Image& image, int top) {
    BelowBrand out;
    int left = INT32_MAX, right = -1, upper = INT32_MAX, lower = -1;
    for (int y = top; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const Rgb p = image.at(x, y);
            if (p.brightest() < 60) {
                continue;
            }
            ++out.lit;
            out.brightest = std::max(out.brightest, p.brightest());
            if (std::abs(p.r - 161) <= 6 && std::abs(p.g - 161) <= 6 && std::abs(p.b - 170) <= 6) {
                ++out.message_grey;
            }
            left = std::min(left, x);
            right = std::max(right, x);
            upper = std::min(upper, y);
            lower = std::max(lower, y);
        }
    }
    if (right >= 0) {
        out.extent = Rect{left, upper, right - left + 1, lower - upper + 1};
    }
    return out;
}

enum class State { Starting, Stopped, Neither };

const char* name(State state) {
    switch (state) {
        case State::Starting:
            return "starting";
        case State::Stopped:
            return "stopped";
        case State::Neither:
            break;
    }
    return "neither";
}

// Starting: the track, only the brand mark's gold above it, and nothing under it. Stopped: no
// track, no gold but the mark's, and grey text at most 380 pixels wide, centred, under the
// brand block.
State classify(const Image& image) {
    auto is_mark = [](const std::optional<Rect>& gold) {
        return gold && gold->width <= 42 && gold->height <= 42;
    };
    if (const auto track = find_track(image)) {
        const auto mark = gold_box(image, Rect{0, 0, image.width, track->y});
        const BelowBrand below = below_brand(image, track->bottom() + 2);
        return is_mark(mark) && below.lit == 0 ? State::Starting : State::Neither;
    }
    const auto mark = gold_box(image, whole(image));
    if (!is_mark(mark)) {
        return State::Neither;
    }
    const BelowBrand below = below_brand(image, mark->bottom() + 8);
    const bool message = below.lit > 300 && below.message_grey >= 20 && below.brightest <= 185 &&
                         below.extent.width <= 381 &&
                         std::abs(below.extent.x + below.extent.width / 2 - image.width / 2) <= 3;
    return message ? State::Stopped : State::Neither;
}

// Serves the compiled-in page table on the `qel` scheme, as the window shell does.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const auto asset =
        qel::config::app_context().assets.get(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
        const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const GBytesPtr bytes(g_bytes_new(asset->bytes.data(), asset->bytes.size()));
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    webkit_uri_scheme_request_finish(
        request, stream.get(), static_cast<gint64>(asset->bytes.size()), asset->media_type.c_str());
}

// One undecorated window holding one web view, so the window's pixels are the page's.
class SplashWindow {
public:
    SplashWindow() {
        m_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
        m_window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_decorated(m_window, FALSE);
        gtk_window_set_default_size(m_window, VIEW_WIDTH, VIEW_HEIGHT);
        gtk_window_set_child(m_window, GTK_WIDGET(m_view));
        gtk_window_present(m_window);
    }
    ~SplashWindow() {
        g_signal_handlers_disconnect_by_data(m_view, this);
        gtk_window_destroy(m_window);
    }
    SplashWindow(const SplashWindow&) = delete;
    SplashWindow& operator=(const SplashWindow&) = delete;

    int loads_finished() const { return m_loads_finished; }

    // Loads the page with `fragment` as a new document and waits until it has loaded. Each
    // load gets its own query, so that a change of fragment alone cannot keep the old document.
    ::testing::AssertionResult load(std::string_view fragment) {
        const int before = m_loads_finished;
        m_document_url = std::string(PAGE_URL) + "?load=" + std::to_string(++m_documents);
        const std::string url = m_document_url + std::string(fragment);
        webkit_web_view_load_uri(m_view, url.c_str());
        if (!run_until([&] { return m_loads_finished > before; })) {
            return ::testing::AssertionFailure() << url << " did not load";
        }
        return ::testing::AssertionSuccess();
    }

    // Asks the view for the current document with `fragment`, as the shell does when the
    // window already shows the page; returns at once.
    void navigate(std::string_view fragment) {
        const std::string url = m_document_url + std::string(fragment);
        webkit_web_view_load_uri(m_view, url.c_str());
    }

    // Runs a script in the page and returns its result as text.
    std::string evaluate(const std::string& script) {
        std::optional<std::string> result;
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            on_evaluated, &result);
        run_until([&] { return result.has_value(); });
        return result.value_or("(no result)");
    }

    // The view's pixels as they are on the screen now.
    Image capture() {
        // Let pending drawing reach the window first (bounded: an animation always has more).
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_window));
        Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
        double surface_x = 0, surface_y = 0, view_x = 0, view_y = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(m_window), &surface_x, &surface_y);
        gtk_widget_translate_coordinates(GTK_WIDGET(m_view), GTK_WIDGET(m_window), 0, 0, &view_x,
                                         &view_y);
        const int width = gtk_widget_get_width(GTK_WIDGET(m_view));
        const int height = gtk_widget_get_height(GTK_WIDGET(m_view));
        XSync(display, False);
        XImage* shot = XGetImage(
            display, gdk_x11_surface_get_xid(surface), static_cast<int>(surface_x + view_x),
            static_cast<int>(surface_y + view_y), width, height, AllPlanes, ZPixmap);
        Image image;
        if (shot == nullptr) {
            ADD_FAILURE() << "XGetImage failed";
            return image;
        }
        image.width = width;
        image.height = height;
        image.pixels.reserve(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned long pixel = XGetPixel(shot, x, y);
                image.pixels.push_back(Rgb{static_cast<int>((pixel >> 16) & 0xff),
                                           static_cast<int>((pixel >> 8) & 0xff),
                                           static_cast<int>(pixel & 0xff)});
            }
        }
        XDestroyImage(shot);
        return image;
    }

    // Captures until the page shows `state` or the time is up; returns the last capture.
    Image wait_for(State state, std::chrono::milliseconds limit = STATE_PATIENCE) {
        const auto end = std::chrono::steady_clock::now() + limit;
        Image image = capture();
        while (classify(image) != state && std::chrono::steady_clock::now() < end) {
            pause_for(50ms);
            image = capture();
        }
        return image;
    }

private:
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event == WEBKIT_LOAD_FINISHED) {
            ++static_cast<SplashWindow*>(self)->m_loads_finished;
        }
    }

    static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::optional<std::string>*>(data);
        GError* raw = nullptr;
        const GObjectPtr<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
        const GErrorPtr error(raw);
        if (!value) {
            *out = std::string("error: ") + error->message;
            return;
        }
        *out = GCharPtr(jsc_value_to_string(value.get())).get();
    }

    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    int m_loads_finished = 0;
    int m_documents = 0;
    std::string m_document_url;
};

// Keeps a capture for people to look at when QEL_SPLASH_SHOTS names a folder.
void keep_capture(const Image& image, const std::string& name) {
    const char* folder = std::getenv("QEL_SPLASH_SHOTS");
    if (folder == nullptr || image.width == 0) {
        return;
    }
    std::vector<std::uint8_t> rgb;
    rgb.reserve(image.pixels.size() * 3);
    for (const Rgb& p : image.pixels) {
        rgb.insert(rgb.end(), {static_cast<std::uint8_t>(p.r), static_cast<std::uint8_t>(p.g),
                               static_cast<std::uint8_t>(p.b)});
    }
    const GBytesPtr bytes(g_bytes_new(rgb.data(), rgb.size()));
    const GObjectPtr<GdkTexture> texture(
        gdk_memory_texture_new(image.width, image.height, GDK_MEMORY_R8G8B8, bytes.get(),
                               static_cast<gsize>(image.width) * 3));
    gdk_texture_save_to_png(texture.get(), (std::string(folder) + "/" + name + ".png").c_str());
}

void prefer_reduced_motion(bool reduce) {
    // WebKitGTK answers the prefers-reduced-motion media query from GTK's animation setting,
    // which is how a desktop user asks for less motion.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", reduce ? FALSE : TRUE,
                 nullptr);
}

class SplashPage : public ::testing::Test {
protected:
    void SetUp() override { prefer_reduced_motion(false); }
    void TearDown() override { prefer_reduced_motion(false); }
};

TEST_F(SplashPage, StartsWithTheGoldHighlightSweepingThroughTheTrack) {
    SplashWindow window;
    ASSERT_TRUE(window.load(""));
    Image image = window.wait_for(State::Starting);
    ASSERT_EQ(classify(image), State::Starting);
    const Rect track = *find_track(image);
    EXPECT_EQ(track.height, 2);
    EXPECT_LE(std::abs(track.x + track.width / 2 - image.width / 2), 2);

    // The highlight shows in the track at several places. On an idle machine that takes one
    // and a half sweeps; a busy one paints fewer frames, so the captures go on until three
    // places are seen or the time is up.
    std::vector<int> places;
    const Rect track_rows{track.x, track.y, track.width, track.height};
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (places.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        image = window.capture();
        if (const auto gold = gold_box(image, track_rows)) {
            if (places.empty()) {
                keep_capture(image, "starting");
            }
            EXPECT_LE(gold->width, TRACK_WIDTH * 2 / 5 + 2);
            if (std::ranges::find(places, gold->x + gold->width / 2) == places.end()) {
                places.push_back(gold->x + gold->width / 2);
            }
        }
        pause_for(75ms);
    }
    EXPECT_GE(places.size(), 3u) << "the highlight did not move through the track";
}

TEST_F(SplashPage, LoadedStoppedShowsTheGreyMessageAndNoTrack) {
    SplashWindow window;
    ASSERT_TRUE(window.load("#stopped"));
    const Image image = window.wait_for(State::Stopped);
    keep_capture(image, "stopped");
    EXPECT_STREQ(name(classify(image)), "stopped");
    EXPECT_FALSE(find_track(image).has_value());
}

TEST_F(SplashPage, OnlyTheExactFragmentSelectsTheStoppedState) {
    // Each case loads a new document. The stopped state sits between the other fragments, so
    // that every case must change what the screen shows and a late frame of the previous
    // document cannot pass for the expected state.
    const std::pair<std::string_view, State> cases[] = {
        {"", State::Starting},
        {"#stopped", State::Stopped},
        {"#Stopped", State::Starting},
        {"#stopped", State::Stopped},
        {"#stopped-now", State::Starting},
        {"#stopped", State::Stopped},
        {"#STOPPED", State::Starting},
        {"#stopped", State::Stopped},
        {"#", State::Starting},
        {"#stopped", State::Stopped},
        {"#?stopped", State::Starting},
    };
    SplashWindow window;
    for (const auto& [fragment, state] : cases) {
        SCOPED_TRACE(std::string(fragment));
        ASSERT_TRUE(window.load(fragment));
        EXPECT_STREQ(name(classify(window.wait_for(state))), name(state));
    }
}

TEST_F(SplashPage, FragmentChangesSwitchStatesWithoutAReload) {
    SplashWindow window;
    ASSERT_TRUE(window.load(""));
    ASSERT_EQ(classify(window.wait_for(State::Starting)), State::Starting);
    const int loads = window.loads_finished();
    // A value that a reload would lose.
    window.evaluate("window.loadedOnce = 'yes'");

    // Each step changes the fragment only, so each state must come from the hashchange
    // listener; the stopped state sits between the other fragments to show each change.
    const std::pair<std::string_view, State> steps[] = {
        {"#stopped", State::Stopped}, {"#", State::Starting},
        {"#stopped", State::Stopped}, {"#Stopped", State::Starting},
        {"#stopped", State::Stopped}, {"#stopped-now", State::Starting},
        {"#stopped", State::Stopped}, {"#running", State::Starting},
    };
    for (const auto& [fragment, state] : steps) {
        SCOPED_TRACE(std::string(fragment));
        window.navigate(fragment);
        EXPECT_STREQ(name(classify(window.wait_for(state))), name(state));
    }
    EXPECT_EQ(window.loads_finished(), loads);
    EXPECT_EQ(window.evaluate("window.loadedOnce"), "yes");
}

TEST_F(SplashPage, WithReducedMotionTheHighlightRestsAtTheTracksLeftEnd) {
    prefer_reduced_motion(true);
    SplashWindow window;
    ASSERT_TRUE(window.load(""));
    ASSERT_EQ(window.evaluate("matchMedia('(prefers-reduced-motion: reduce)').matches"), "true");
    const Image first = window.wait_for(State::Starting);
    ASSERT_EQ(classify(first), State::Starting);
    keep_capture(first, "reduced-motion");
    const Rect track = *find_track(first);

    // Still: later captures are the same, pixel for pixel.
    pause_for(400ms);
    const Image second = window.capture();
    pause_for(300ms);
    const Image third = window.capture();
    EXPECT_TRUE(first.pixels == second.pixels);
    EXPECT_TRUE(second.pixels == third.pixels);

    // At the left end: the gold lies within the track's first 40 %, brightest near its
    // middle, the highlight's centre.
    const auto gold = gold_box(first, track);
    ASSERT_TRUE(gold.has_value());
    const int highlight = TRACK_WIDTH * 2 / 5;
    EXPECT_LE(gold->x - track.x, 8);
    EXPECT_LE(gold->right() - track.x, highlight + 1);
    int brightest_x = track.x;
    for (int x = track.x; x < track.right(); ++x) {
        if (first.at(x, track.y).r > first.at(brightest_x, track.y).r) {
            brightest_x = x;
        }
    }
    EXPECT_LE(std::abs(brightest_x - track.x - highlight / 2), 3);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    gtk_init();
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "qel", serve_page,
                                           nullptr, nullptr);
    return RUN_ALL_TESTS();
}
