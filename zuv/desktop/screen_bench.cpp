// What a person sees: the Release program `zuv` against its own zuv-server,
// on a vault of 1,000 and of 10,000 entries seeded by zuv-ui-seed, driven
// by real input events (XTest) and read back from the display (the X
// server's pixels of the window, polled every few milliseconds). Each
// action is timed from the input event to the first frame on the screen
// that shows its result ("first") and to the frame where it settles
// ("settled": the last change before the screen holds still for 300 ms); a
// click from the release of its button, when the page gets it.
// A change that is only the text caret blinking (a bar a few pixels wide)
// is no change. Each action is prepared untimed (the pointer moved there
// and the screen left to settle, so that a hover is not taken for the
// result) and undone untimed after it.
//
//   BM_Screen/<action>/<entries>/first|settled   milliseconds, repetitions
//   BM_ScreenIdle/<state>/<entries>/all|web      processor time in 10 s of
//       idle, in milliseconds: 100 ms is 1 % of one core ("all": the program
//       and every process it started; "web": the engine's web process)
//
// The actions: a search keystroke, clearing the search with its clear
// button, opening an entry (a click on the first row) and closing its
// drawer (Escape), opening the editor ("新建") and closing it ("取消"), a
// save from the editor until the list is drawn again, a sync that pulls a
// change a second device made (a click on the sync chip once zuv-ui-peer has
// pushed it), scrolling the list (four wheel steps), and a resize of the
// window (1080 x 720 to 1280 x 860 and back). The idle states: the list,
// the search field focused, the editor open for a login, a server and a
// bank card with its title focused, and an entry's drawer open.
//
// Where the controls are is read from scripts/ui-map.sh. The program runs
// with the environment of zuv-bench, so a way of drawing can be chosen for a
// run (scripts/bench tells how). Needs a display with a window
// manager: scripts/bench runs zuv-bench under scripts/test-session and this
// file starts openbox when none runs.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zuv::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kHold = 300ms;  // a settled screen holds this long
constexpr auto kPoll = 2ms;    // between two reads of the screen
constexpr const char* kLogin = "bench-user";
constexpr const char* kPassword = "bench-horse-battery-7";

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// --- Processes ---------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o >= 0) dup2(o, 1);
        if (e >= 0) dup2(e, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

bool alive(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

void end(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(50ms);
    if (alive(pid)) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The processor time of a process so far (user and system), in clock ticks,
// and its parent; nullopt once it is gone.
struct ProcStat {
    pid_t parent = 0;
    long long ticks = 0;
    std::string name;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
    std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcStat s;
    s.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() < 13) return std::nullopt;
    // After the name: state, ppid, … utime is the 12th, stime the 13th.
    s.parent = std::atoi(f[1].c_str());
    s.ticks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
    return s;
}

// The processes under `root` (itself included), by pid.
std::map<pid_t, ProcStat> tree(pid_t root) {
    std::map<pid_t, ProcStat> all;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            if (auto s = proc_stat(pid)) all[pid] = *s;
        }
        closedir(d);
    }
    std::map<pid_t, ProcStat> mine;
    for (const auto& [pid, s] : all) {
        for (pid_t p = pid; p > 1;) {
            if (p == root) {
                mine[pid] = s;
                break;
            }
            auto up = all.find(p);
            if (up == all.end()) break;
            p = up->second.parent;
        }
    }
    return mine;
}

long resident_mb(pid_t pid) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
    return 0;
}

// --- The display ---------------------------------------------------------------

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

class Screen {
public:
    bool open() {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) return false;
        // Windows come and go while the tree is walked: a request about one
        // that just went fails, and the walk goes on.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        root_ = DefaultRootWindow(dpy_);
        int event, error, major, minor;
        return XShmQueryExtension(dpy_) && XTestQueryExtension(dpy_, &event, &error, &major, &minor);
    }
    ~Screen() {
        drop_image();
        if (dpy_) XCloseDisplay(dpy_);
    }
    Display* display() const { return dpy_; }

    bool window_manager_runs() {
        Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        bool found = XGetWindowProperty(dpy_, root_, check, 0, 1, False, XA_WINDOW, &type, &format, &n,
                                        &after, &data) == Success &&
                     n == 1;
        if (data) XFree(data);
        return found;
    }

    // The viewable top-level window of process `pid` (its _NET_WM_PID), at
    // least `min_width` wide; 0 when there is none yet.
    Window find_window(pid_t pid, int min_width) {
        Atom wm_pid = XInternAtom(dpy_, "_NET_WM_PID", False);
        std::vector<Window> todo{root_};
        while (!todo.empty()) {
            Window w = todo.back();
            todo.pop_back();
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(dpy_, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                                   &data) == Success &&
                n == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
                XFree(data);
                XWindowAttributes a;
                if (XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable && a.width >= min_width)
                    return w;
                continue;
            }
            if (data) XFree(data);
            Window r, parent, *children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(dpy_, w, &r, &parent, &children, &count)) {
                for (unsigned i = 0; i < count; ++i) todo.push_back(children[i]);
                if (children) XFree(children);
            }
        }
        return 0;
    }

    std::optional<Rect> where(Window w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy_, w, &a)) return std::nullopt;
        int x, y;
        Window child;
        XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child);
        return Rect{x, y, a.width, a.height};
    }

    // Reads `area` of the screen into `out` (one 32-bit pixel each, the
    // alpha byte cleared).
    bool capture(const Rect& area, std::vector<std::uint32_t>& out) {
        if (!image_ || image_->width != area.width || image_->height != area.height) {
            drop_image();
            image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)),
                                     DefaultDepth(dpy_, DefaultScreen(dpy_)), ZPixmap, nullptr, &shm_,
                                     area.width, area.height);
            if (!image_) return false;
            shm_.shmid = shmget(IPC_PRIVATE, image_->bytes_per_line * image_->height, IPC_CREAT | 0600);
            shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
            shm_.readOnly = False;
            XShmAttach(dpy_, &shm_);
            XSync(dpy_, False);
            shmctl(shm_.shmid, IPC_RMID, nullptr);
        }
        if (!XShmGetImage(dpy_, root_, image_, area.x, area.y, AllPlanes)) return false;
        out.resize(static_cast<std::size_t>(area.width) * area.height);
        for (int row = 0; row < area.height; ++row) {
            const auto* line =
                reinterpret_cast<const std::uint32_t*>(image_->data + row * image_->bytes_per_line);
            std::uint32_t* to = out.data() + static_cast<std::size_t>(row) * area.width;
            for (int col = 0; col < area.width; ++col) to[col] = line[col] & 0x00ffffffu;
        }
        return true;
    }

    void move(int x, int y) {
        XTestFakeMotionEvent(dpy_, -1, x, y, 0);
        XFlush(dpy_);
    }
    void button(unsigned b) {
        press(b);
        std::this_thread::sleep_for(20ms);
        release(b);
    }
    void press(unsigned b) {
        XTestFakeButtonEvent(dpy_, b, True, 0);
        XFlush(dpy_);
    }
    void release(unsigned b) {
        XTestFakeButtonEvent(dpy_, b, False, 0);
        XFlush(dpy_);
    }
    // One notch of the wheel (button 4 up, 5 down): a wheel sends its press
    // and release together, with nothing held between them.
    void wheel(unsigned b) {
        XTestFakeButtonEvent(dpy_, b, True, 0);
        XTestFakeButtonEvent(dpy_, b, False, 0);
        XFlush(dpy_);
    }
    void key(KeySym sym, bool shift = false) {
        KeyCode code = XKeysymToKeycode(dpy_, sym);
        KeyCode shift_code = XKeysymToKeycode(dpy_, XK_Shift_L);
        if (shift) XTestFakeKeyEvent(dpy_, shift_code, True, 0);
        XTestFakeKeyEvent(dpy_, code, True, 0);
        XTestFakeKeyEvent(dpy_, code, False, 0);
        if (shift) XTestFakeKeyEvent(dpy_, shift_code, False, 0);
        XFlush(dpy_);
    }
    // Printable ASCII as keys, with Shift where the keyboard needs it.
    void type(const std::string& text, std::chrono::milliseconds gap = 5ms) {
        for (char c : text) {
            KeySym sym = static_cast<unsigned char>(c);
            KeyCode code = XKeysymToKeycode(dpy_, sym);
            bool shift = code && XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym;
            key(sym, shift);
            std::this_thread::sleep_for(gap);
        }
    }
    void resize(Window w, int width, int height) {
        XResizeWindow(dpy_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XFlush(dpy_);
    }

private:
    void drop_image() {
        if (!image_) return;
        XShmDetach(dpy_, &shm_);
        XDestroyImage(image_);
        shmdt(shm_.shmaddr);
        image_ = nullptr;
    }

    Display* dpy_ = nullptr;
    Window root_ = 0;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
};

// Whether two frames differ by more than the caret: the differing pixels'
// bounding box is wider than a caret's bar or taller than a line.
bool differs(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, int width) {
    if (a.size() != b.size()) return true;
    if (std::memcmp(a.data(), b.data(), a.size() * 4) == 0) return false;
    int left = width, right = -1, top = -1, bottom = -1;
    const int height = static_cast<int>(a.size()) / width;
    for (int y = 0; y < height; ++y) {
        const std::uint32_t* ra = a.data() + static_cast<std::size_t>(y) * width;
        const std::uint32_t* rb = b.data() + static_cast<std::size_t>(y) * width;
        if (std::memcmp(ra, rb, static_cast<std::size_t>(width) * 4) == 0) continue;
        if (top < 0) top = y;
        bottom = y;
        for (int x = 0; x < width; ++x)
            if (ra[x] != rb[x]) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    }
    return right - left + 1 > 3 || bottom - top + 1 > 40;
}

// Writes a frame as a PPM picture (for a look at a failed step).
void save_frame(const std::vector<std::uint32_t>& px, int width, const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    const int height = static_cast<int>(px.size()) / width;
    out << "P6\n" << width << " " << height << "\n255\n";
    for (std::uint32_t p : px) {
        const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
        out.write(rgb, 3);
    }
}

// Whether more than a third of the pixels differ.
bool most_differ(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size()) return true;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n * 3 > a.size();
}

// --- The program under test --------------------------------------------------------

std::map<std::string, std::pair<int, int>> read_ui_map() {
    std::map<std::string, std::pair<int, int>> points;
    std::istringstream in(slurp(fs::path(ZUV_SOURCE_DIR) / "scripts/ui-map.sh"));
    for (std::string line; std::getline(in, line);) {
        auto open = line.find('['), close = line.find("]=\"");
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        int x = 0, y = 0;
        if (std::sscanf(line.c_str() + close + 3, "%d %d", &x, &y) == 2)
            points[line.substr(open + 1, close - open - 1)] = {x, y};
    }
    return points;
}

struct Timing {
    double first = 0;
    double settled = 0;
};

class Session {
public:
    // The program signed in on a vault of `entries`, or null with `why` set.
    static Session* get(int entries, std::string& why) {
        static std::unique_ptr<Session> session;
        if (session && session->entries_ == entries && session->healthy()) return session.get();
        session.reset();
        auto made = std::unique_ptr<Session>(new Session(entries));
        why = made->start();
        if (!why.empty()) return nullptr;
        session = std::move(made);
        return session.get();
    }

    ~Session() {
        end(peer_);
        end(program_);
        end(server_);
        end(wm_);
        std::error_code ec;
        if (!std::getenv("ZUV_SCREEN_KEEP")) fs::remove_all(work_, ec);
    }

    bool healthy() { return alive(program_); }
    const std::string& error() const { return error_; }

    // Moves the pointer over a control of the map.
    bool at(const std::string& name) {
        auto p = points_.find(name);
        if (p == points_.end()) return fail("no control " + name + " in scripts/ui-map.sh");
        auto r = screen_.where(window_);
        if (!r) return fail("the window is gone");
        screen_.move(r->x + p->second.first, r->y + p->second.second);
        return true;
    }
    bool click(const std::string& name) {
        if (!at(name)) return false;
        std::this_thread::sleep_for(50ms);
        screen_.button(1);
        return true;
    }
    Screen& screen() { return screen_; }
    Window window() const { return window_; }

    // Waits until the screen holds still for `hold` (at most `limit`).
    bool quiet(Clock::duration hold = kHold, Clock::duration limit = 20s) {
        std::vector<std::uint32_t> last, now;
        Rect area = view();
        if (!screen_.capture(area, last)) return fail("cannot read the screen");
        auto since = Clock::now(), until = since + limit;
        while (Clock::now() < until) {
            std::this_thread::sleep_for(10ms);
            if (!screen_.capture(area, now)) return fail("cannot read the screen");
            if (differs(last, now, area.width)) {
                since = Clock::now();
                std::swap(last, now);
            } else if (Clock::now() - since >= hold) {
                return true;
            }
        }
        return fail("the screen did not settle");
    }

    // Runs `act` (the input events) on a settled screen and times it.
    std::optional<Timing> measure(const std::function<void()>& act, Clock::duration limit = 15s) {
        if (!quiet()) return std::nullopt;
        Rect area = view();
        std::vector<std::uint32_t> base, prev, now;
        if (!screen_.capture(area, base)) return failed("cannot read the screen");
        prev = base;
        auto start = Clock::now();
        act();
        std::optional<Clock::time_point> first, last;
        while (Clock::now() - start < limit) {
            std::this_thread::sleep_for(kPoll);
            if (!screen_.capture(area, now)) return failed("cannot read the screen");
            auto t = Clock::now();
            if (differs(prev, now, area.width)) {
                last = t;
                if (!first && differs(base, now, area.width)) first = t;
                std::swap(prev, now);
            } else if (first && t - *last >= kHold && differs(base, prev, area.width)) {
                return Timing{millis(*first - start), millis(*last - start)};
            }
        }
        // What the screen showed, for a look: kept with ZUV_SCREEN_KEEP=1.
        save_frame(base, area.width, work_ / "before.ppm");
        save_frame(prev, area.width, work_ / "after.ppm");
        return failed(std::string(first ? "the screen did not settle within the limit"
                                        : "nothing changed on the screen") +
                      " (" + (work_ / "before.ppm").string() + ")");
    }

    // Times a click of the first button from its release: the page acts on
    // a click, which comes when the button goes up, so a person's wait
    // starts there, however long they held it. The press goes first, untimed,
    // and what it shows by itself (a pressed look) settles before.
    std::optional<Timing> measure_click() {
        screen_.press(1);
        bool released = false;
        auto t = measure([&] {
            screen_.release(1);
            released = true;
        });
        if (!released) screen_.release(1);
        return t;
    }

    // The processor time of the program's processes over `span` of idle.
    struct Idle {
        double all_ms = 0, web_ms = 0;
        long web_mb = 0;
    };
    std::optional<Idle> idle(Clock::duration span) {
        if (!quiet()) return std::nullopt;
        auto before = tree(program_);
        auto start = Clock::now();
        std::this_thread::sleep_for(span);
        auto after = tree(program_);
        double wall = millis(Clock::now() - start) / millis(span);
        const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
        Idle out;
        for (const auto& [pid, s] : after) {
            auto was = before.find(pid);
            long long used = s.ticks - (was == before.end() ? 0 : was->second.ticks);
            out.all_ms += static_cast<double>(used) * tick_ms / wall;
            if (s.name.find("WebProces") != std::string::npos) {
                out.web_ms += static_cast<double>(used) * tick_ms / wall;
                out.web_mb = std::max(out.web_mb, resident_mb(pid));
            }
        }
        return out;
    }

    // Waits for the second device's next pushed change.
    bool peer_change() {
        if (peer_ < 0) {
            peer_ = spawn(
                {ZUV_SCREEN_PEER, (work_ / "peer").string(), server_url_, kLogin, kPassword, "1000", "3000"},
                work_ / "peer.out", work_ / "peer.err");
        }
        auto until = Clock::now() + 120s;
        while (Clock::now() < until) {
            std::string out = slurp(work_ / "peer.out");
            int edits = 0;
            for (std::size_t at = out.find("edit "); at != std::string::npos; at = out.find("edit ", at + 1))
                ++edits;
            if (edits > peer_edits_) {
                peer_edits_ = edits;
                return true;
            }
            if (!alive(peer_)) return fail("zuv-ui-peer ended: " + slurp(work_ / "peer.err"));
            std::this_thread::sleep_for(50ms);
        }
        return fail("the second device pushed nothing");
    }

    bool resize(int width, int height) {
        screen_.resize(window_, width, height);
        return true;
    }
    // The area read: the window as large as a resize makes it, from its
    // top-left corner.
    Rect view() {
        auto r = screen_.where(window_);
        if (!r) return {};
        Display* d = screen_.display();
        int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
        return Rect{r->x, r->y, std::min(1280, width - r->x), std::min(860, height - r->y)};
    }

private:
    explicit Session(int entries) : entries_(entries) {}

    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }
    std::nullopt_t failed(const std::string& why) {
        error_ = why;
        return std::nullopt;
    }

    std::string start() {
        if (!std::getenv("DISPLAY")) return "no display: run it through scripts/bench (scripts/test-session)";
        if (!screen_.open()) return "no X display with the XTest and MIT-SHM extensions";
        points_ = read_ui_map();
        if (points_.empty()) return "cannot read scripts/ui-map.sh";
        char dir[] = "/tmp/zuv-screen.XXXXXX";
        if (!mkdtemp(dir)) return "cannot make a scratch directory";
        work_ = dir;
        if (!screen_.window_manager_runs()) {
            wm_ = spawn({"/usr/bin/openbox", "--sm-disable"}, work_ / "openbox.out", work_ / "openbox.err");
            for (int i = 0; i < 100 && !screen_.window_manager_runs(); ++i)
                std::this_thread::sleep_for(100ms);
            if (!screen_.window_manager_runs()) return "openbox did not start";
            std::this_thread::sleep_for(1s);
        }
        fs::create_directories(work_ / "server");
        server_ = spawn({ZUV_SCREEN_SERVER, "--data", (work_ / "server").string(), "--port", "0"},
                        work_ / "server.out", work_ / "server.err");
        std::string port;
        for (int i = 0; i < 300 && port.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
            std::string out = slurp(work_ / "server.out");
            if (out.find('\n') != std::string::npos) port = out.substr(0, out.find('\n'));
        }
        if (port.empty()) return "zuv-server did not start: " + slurp(work_ / "server.err");
        server_url_ = "http://127.0.0.1:" + port;
        // No background sync: only the sync the benchmark asks for redraws
        // the page.
        pid_t seed = spawn({ZUV_SCREEN_SEED, (work_ / "device/zuv").string(), server_url_, kLogin, kPassword,
                            (work_ / "code").string(), std::to_string(entries_), "0"},
                           work_ / "seed.out", work_ / "seed.err");
        int status = 0;
        waitpid(seed, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "zuv-ui-seed failed: " + slurp(work_ / "seed.err");

        program_ = fork();
        if (program_ == 0) {
            setenv("APPDATA", (work_ / "device").c_str(), 1);
            unsetenv("ZUV_SELFTEST");
            unsetenv("ZUV_FLOWTEST");
            int o = open((work_ / "program.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open((work_ / "program.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            execl(ZUV_SCREEN_PROGRAM, ZUV_SCREEN_PROGRAM, nullptr);
            _exit(127);
        }
        for (int i = 0; i < 600 && !window_; ++i) {
            std::this_thread::sleep_for(100ms);
            if (!alive(program_)) return "the program ended: " + slurp(work_ / "program.err");
            window_ = screen_.find_window(program_, 800);
        }
        if (!window_) return "the program's window did not appear";
        // The sign-in screen: drawn once the window shows text (many
        // colours), then settled.
        if (!drawn(120s) || !quiet(1s, 120s)) return "the sign-in screen did not come: " + error_;
        std::vector<std::uint32_t> sign_in;
        if (!click("login-name")) return error_;
        std::this_thread::sleep_for(300ms);
        clear_field();  // it may hold a remembered name
        screen_.type(kLogin, 40ms);
        if (!click("login-password")) return error_;
        std::this_thread::sleep_for(300ms);
        clear_field();
        screen_.type(kPassword, 40ms);
        if (!at("login-go") || !quiet() || !screen_.capture(view(), sign_in))
            return "cannot sign in: " + error_;
        // The vault's view differs from the sign-in screen nearly all over.
        bool opened = false;
        for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
            if (!at("login-go")) return error_;
            std::this_thread::sleep_for(200ms);
            screen_.button(1);
            opened = at("rest") && changed_from(sign_in, 60s, true);
        }
        if (!opened) return "the vault did not open: " + error_;
        // The first sync and the list's first drawing.
        for (int i = 0; i < 30; ++i) {
            auto busy = idle(1s);
            if (!busy) return "the vault did not settle: " + error_;
            if (busy->all_ms < 100) break;
        }
        return {};
    }

    bool drawn(Clock::duration limit) {
        std::vector<std::uint32_t> frame;
        auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (!screen_.capture(view(), frame)) return fail("cannot read the screen");
            std::vector<std::uint32_t> colours;
            for (std::size_t i = 0; i < frame.size() && colours.size() <= 64; i += 97)
                if (std::find(colours.begin(), colours.end(), frame[i]) == colours.end())
                    colours.push_back(frame[i]);
            if (colours.size() > 64) return true;
            if (!alive(program_)) return fail("the program ended: " + slurp(work_ / "program.err"));
            std::this_thread::sleep_for(100ms);
        }
        return fail("the window stayed blank");
    }

    // Waits until the screen differs from `from`, then for it to settle.
    bool changed_from(const std::vector<std::uint32_t>& from, Clock::duration limit, bool all_over = false) {
        std::vector<std::uint32_t> now;
        Rect area = view();
        auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            if (!screen_.capture(area, now)) return fail("cannot read the screen");
            if (all_over ? most_differ(from, now) : differs(from, now, area.width)) return quiet(1s, limit);
            if (!alive(program_)) return fail("the program ended: " + slurp(work_ / "program.err"));
        }
        return fail("nothing changed on the screen");
    }

    void clear_field() {
        Display* d = screen_.display();
        KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), a = XKeysymToKeycode(d, XK_a);
        XTestFakeKeyEvent(d, ctrl, True, 0);
        XTestFakeKeyEvent(d, a, True, 0);
        XTestFakeKeyEvent(d, a, False, 0);
        XTestFakeKeyEvent(d, ctrl, False, 0);
        XFlush(d);
        screen_.key(XK_BackSpace);
    }

    int entries_;
    Screen screen_;
    std::map<std::string, std::pair<int, int>> points_;
    fs::path work_;
    std::string server_url_;
    pid_t wm_ = -1, server_ = -1, program_ = -1, peer_ = -1;
    int peer_edits_ = 0;
    Window window_ = 0;
    std::string error_;
};

// --- The actions -------------------------------------------------------------------------

// One round of an action: prepares untimed, times the input, undoes untimed.
using Round = std::function<std::optional<Timing>(Session&, int)>;

void pause() { std::this_thread::sleep_for(100ms); }

std::optional<Timing> fails(Session&) { return std::nullopt; }

const std::map<std::string, Round>& actions() {
    static const std::map<std::string, Round> all = {
        {"search_keystroke",
         [](Session& s, int) -> std::optional<Timing> {
             if (!s.click("search") || !s.at("rest")) return fails(s);
             auto t = s.measure([&] { s.screen().key(XK_7); });
             if (t && (!s.click("search-clear") || !s.at("rest"))) return fails(s);
             return t;
         }},
        {"search_clear",
         [](Session& s, int) -> std::optional<Timing> {
             if (!s.click("search")) return fails(s);
             s.screen().key(XK_7);
             if (!s.at("search-clear") || !s.quiet()) return fails(s);
             // The engine's clear button acts on the press: timed from there.
             auto t = s.measure([&] { s.screen().button(1); });
             if (t && !s.at("rest")) return fails(s);
             return t;
         }},
        {"entry_open",
         [](Session& s, int) -> std::optional<Timing> {
             if (!s.at("entry-first")) return fails(s);
             auto t = s.measure_click();
             if (t) {
                 s.at("rest");
                 s.screen().key(XK_Escape);
             }
             return t;
         }},
        {"entry_close",
         [](Session& s, int) -> std::optional<Timing> {
             if (!s.click("entry-first") || !s.at("rest")) return fails(s);
             return s.measure([&] { s.screen().key(XK_Escape); });
         }},
        {"editor_open",
         [](Session& s, int) -> std::optional<Timing> {
             if (!s.at("new-entry")) return fails(s);
             auto t = s.measure_click();
             if (t && !s.click("editor-cancel")) return fails(s);
             return t;
         }},
        {"editor_close",
         [](Session& s, int) -> std::optional<Timing> {
             if (!s.click("new-entry") || !s.quiet() || !s.at("editor-cancel")) return fails(s);
             return s.measure_click();
         }},
        {"save_to_list",
         [](Session& s, int round) -> std::optional<Timing> {
             if (!s.click("new-entry") || !s.quiet() || !s.click("editor-name")) return fails(s);
             pause();
             s.screen().type("bench " + std::to_string(round));
             if (!s.at("editor-save")) return fails(s);
             auto t = s.measure_click();
             if (t) {
                 s.at("rest");
                 s.screen().key(XK_Escape);
             }
             return t;
         }},
        {"sync_pull",
         [](Session& s, int) -> std::optional<Timing> {
             if (!s.peer_change() || !s.at("sync-state")) return fails(s);
             auto t = s.measure_click();
             if (t) s.at("rest");
             return t;
         }},
        {"scroll",
         [](Session& s, int round) -> std::optional<Timing> {
             if (!s.at("entry-first")) return fails(s);
             unsigned button = round % 2 == 0 ? 5 : 4;
             return s.measure([&] {
                 for (int i = 0; i < 4; ++i) s.screen().wheel(button);
             });
         }},
        {"resize",
         [](Session& s, int round) -> std::optional<Timing> {
             if (!s.at("rest")) return fails(s);
             bool grow = round % 2 == 0;
             return s.measure([&] { s.resize(grow ? 1280 : 1080, grow ? 860 : 720); });
         }},
    };
    return all;
}

// Samples measured but not yet reported, by action and size: a round gives
// both figures, and the benchmark of the other figure reports them.
std::map<std::string, std::deque<double>>& samples() {
    static std::map<std::string, std::deque<double>> kept;
    return kept;
}
std::map<std::string, int>& rounds() {
    static std::map<std::string, int> made;
    return made;
}

void BM_Screen(benchmark::State& state, const std::string& action, int entries, bool settled) {
    std::string why;
    Session* session = Session::get(entries, why);
    if (!session) return state.SkipWithError(why.c_str());
    const std::string key = action + "/" + std::to_string(entries);
    auto& mine = samples()[key + (settled ? "/settled" : "/first")];
    auto& other = samples()[key + (settled ? "/first" : "/settled")];
    for (auto _ : state) {
        if (mine.empty()) {
            // One untimed round first: the first of each kind costs the
            // engine more than any after it.
            if (rounds()[key] == 0 && !actions().at(action)(*session, rounds()[key]++))
                return state.SkipWithError(session->error().c_str());
            auto t = actions().at(action)(*session, rounds()[key]++);
            if (!t) return state.SkipWithError(session->error().c_str());
            mine.push_back(settled ? t->settled : t->first);
            other.push_back(settled ? t->first : t->settled);
        }
        state.SetIterationTime(mine.front() / 1000.0);
        mine.pop_front();
    }
}

// The idle states, each reached from the list.
const std::map<std::string, std::function<bool(Session&)>>& idle_states() {
    auto editor = [](int downs) {
        return [downs](Session& s) {
            if (!s.click("new-entry") || !s.quiet()) return false;
            if (downs > 0) {
                if (!s.click("editor-kind")) return false;
                std::this_thread::sleep_for(500ms);
                for (int i = 0; i < downs; ++i) {
                    s.screen().key(XK_Down);
                    std::this_thread::sleep_for(80ms);
                }
                s.screen().key(XK_Return);
                if (!s.quiet()) return false;
            }
            return s.click("editor-name") && s.at("rest");
        };
    };
    static const std::map<std::string, std::function<bool(Session&)>> all = {
        {"list", [](Session& s) { return s.click("rest"); }},
        {"search_focused", [](Session& s) { return s.click("search") && s.at("rest"); }},
        {"editor_login", editor(0)},
        {"editor_bank", editor(1)},
        {"editor_server", editor(2)},
        {"drawer", [](Session& s) { return s.click("entry-first") && s.at("rest"); }},
    };
    return all;
}

// Back on the list from any state the idle states reach.
bool home(Session& s) {
    s.screen().key(XK_Escape);
    if (!s.click("editor-cancel")) return false;
    pause();
    s.screen().key(XK_Escape);
    return s.at("rest") && s.quiet();
}

void BM_ScreenIdle(benchmark::State& state, const std::string& name, int entries, bool web) {
    std::string why;
    Session* session = Session::get(entries, why);
    if (!session) return state.SkipWithError(why.c_str());
    static std::map<std::string, std::deque<Session::Idle>> kept;
    auto& mine = kept[name + "/" + std::to_string(entries)];
    for (auto _ : state) {
        if (mine.empty()) {
            if (!home(*session) || !idle_states().at(name)(*session))
                return state.SkipWithError(session->error().c_str());
            auto used = session->idle(10s);
            if (!used) return state.SkipWithError(session->error().c_str());
            mine.push_back(*used);
            mine.push_back(*used);
            home(*session);
        }
        const auto& used = mine.front();
        state.SetIterationTime((web ? used.web_ms : used.all_ms) / 1000.0);
        char label[96];
        std::snprintf(label, sizeof label, "%.2f %% of a core in all, %.2f %% the web process (%ld MB)",
                      used.all_ms / 100, used.web_ms / 100, used.web_mb);
        state.SetLabel(label);
        mine.pop_front();
    }
}

int register_screen_benchmarks() {
    const char* order[] = {"search_keystroke", "search_clear", "entry_open", "entry_close", "editor_open",
                           "editor_close",     "save_to_list", "sync_pull",  "scroll",      "resize"};
    const char* idle[] = {"list", "search_focused", "editor_login", "editor_server", "editor_bank", "drawer"};
    for (int entries : {1'000, 10'000}) {
        for (const char* action : order)
            for (bool settled : {false, true})
                benchmark::RegisterBenchmark(("BM_Screen/" + std::string(action) + "/" +
                                              std::to_string(entries) + (settled ? "/settled" : "/first"))
                                                 .c_str(),
                                             BM_Screen, std::string(action), entries, settled)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(1)
                    ->Repetitions(5)
                    ->ReportAggregatesOnly(true);
        for (const char* state : idle)
            for (bool web : {false, true})
                benchmark::RegisterBenchmark(("BM_ScreenIdle/" + std::string(state) + "/" +
                                              std::to_string(entries) + (web ? "/web" : "/all"))
                                                 .c_str(),
                                             BM_ScreenIdle, std::string(state), entries, web)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(1);
    }
    return 0;
}
const int registered = register_screen_benchmarks();

}  // namespace
}  // namespace zuv::desktop
