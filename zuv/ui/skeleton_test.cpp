// The served page's skeleton: the head, the body's children in their order,
// the one hiding rule, the layers, the frame and every element the views
// are built from.
#include <algorithm>
#include <array>

#include "zuv/ui/page_harness.hpp"

namespace zuv::ui::testing {
namespace {

// Tests that do not call page.start() look at the markup and style sheet as loaded. Those that
// need the running app start it and wait for window.appStarted before they go on.
class Skeleton : public PageTest {};

// Compares the whole outerHTML of the head's children, so an extra element, another order or a
// changed attribute fails. The second check counts style attributes too, not just style elements.
TEST_F(Skeleton, TheHeadHoldsCharsetViewportColourSchemeTitleAndStyleSheetOnly) {
    EXPECT_EQ(page.js("document.documentElement.lang"), "zh-CN");
    EXPECT_EQ(page.js("Array.from(document.head.children).map((n) => n.outerHTML)"),
              json::array({R"(<meta charset="utf-8">)",
                           R"(<meta name="viewport" content="width=device-width, initial-scale=1">)",
                           R"(<meta name="color-scheme" content="dark">)", "<title>ZUV 密库</title>",
                           R"(<link rel="stylesheet" href="app.css">)"}));
    // No inline script or style anywhere; the two scripts are the last children.
    EXPECT_EQ(page.js("document.querySelectorAll('style, [style], script:not([src])').length"), 0);
    // document.scripts lists scripts in document order, so this also fixes that bridge.js comes
    // before app.js.
    EXPECT_EQ(page.js("Array.from(document.scripts).map((s) => s.getAttribute('src'))"),
              json::array({"bridge.js", "app.js"}));
}

// The order is more than neatness: where siblings have the same z-index, the later one is painted
// on top. The editor and the new recovery code both sit at 200, so their place in the body decides
// which covers the other.
TEST_F(Skeleton, TheBodysChildrenComeInTheirOrderAndHiddenOnesCarryTheAttribute) {
    json children = page.js(R"(Array.from(document.body.children).map((n) =>
        [n.tagName.toLowerCase(), n.id, n.className, n.hasAttribute('hidden')]))");
    json expected = json::array({
        {"div", "boot", "boot", false},
        {"div", "", "window-drag-region", false},
        {"div", "", "window-controls", false},
        {"section", "view-login", "view auth-view", true},
        {"section", "view-register", "view auth-view", true},
        {"section", "view-recover", "view overlay", true},
        {"section", "view-main", "view", true},
        {"section", "view-detail", "view detail-layer", true},
        {"div", "import", "overlay", true},
        {"div", "editor", "overlay", true},
        {"section", "view-settings", "view", true},
        {"div", "new-vault-recovery", "overlay backup-key-overlay", true},
        {"div", "password", "overlay", true},
        {"div", "new-recovery", "overlay", true},
        {"script", "", "", false},
        {"script", "", "", false},
    });
    EXPECT_EQ(children, expected);
}

// The drag strip and the window controls have no id, so they are listed by class. Everything else
// in the body waits for the app to show it, which leaves the boot line as the only message until
// then.
TEST_F(Skeleton, AtLoadOnlyTheBootLineTheDragStripAndTheWindowControlsShow) {
    json shown = page.js(R"(Array.from(document.body.children)
        .filter((n) => n.tagName !== 'SCRIPT' && getComputedStyle(n).display !== 'none')
        .map((n) => n.id || n.className))");
    EXPECT_EQ(shown, json::array({"boot", "window-drag-region", "window-controls"}));
    EXPECT_EQ(page.text("boot"), "正在打开本地库…");
}

// An author rule such as display: flex beats the browser's built-in rule for the hidden attribute,
// so hiding needs a rule of its own in the style sheet. The computed style is live, which is why
// display is read into a constant before the attribute is flipped. Each overlay is hidden again at
// once, so they do not affect one another.
TEST_F(Skeleton, EveryOverlayComputesDisplayNoneWhileHiddenAndFlexOnceShown) {
    // The hiding rule must win over the overlays' own flex layout.
    json looks = page.js(R"(Array.from(document.querySelectorAll('.overlay')).map((n) => {
        const hidden = getComputedStyle(n).display;
        n.hidden = false;
        const shown = getComputedStyle(n).display;
        n.hidden = true;
        return [n.id, n.parentElement === document.body, hidden, shown];
      }))");
    EXPECT_EQ(looks, json::array({{"view-recover", true, "none", "flex"},
                                  {"import", true, "none", "flex"},
                                  {"editor", true, "none", "flex"},
                                  {"new-vault-recovery", true, "none", "flex"},
                                  {"password", true, "none", "flex"},
                                  {"new-recovery", true, "none", "flex"}}));
}

// The detail view is a layer over the main view, while settings takes its place. Going from detail
// straight to settings must therefore put away two views, not one.
TEST_F(Skeleton, TheDetailViewLeavesTheMainViewVisibleAndSettingsHidesBoth) {
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted"));
    page.run("app._app.showView('detail');");
    EXPECT_TRUE(page.displayed("view-main"));
    EXPECT_TRUE(page.displayed("view-detail"));
    EXPECT_FALSE(page.displayed("view-login"));
    // The drawer lies over the list, under the top bar, and lets the rest of
    // the window be used.
    json drawer = page.js(R"((() => {
        const d = document.querySelector('.detail-drawer').getBoundingClientRect();
        const top = document.querySelector('.topbar').getBoundingClientRect();
        return { belowTopBar: d.top >= top.bottom - 1, layer: getComputedStyle(el('view-detail')).pointerEvents,
                 z: getComputedStyle(el('view-detail')).zIndex };
      })())");
    // The comparison allows one pixel of overlap, because box edges can be fractional. With
    // pointer-events none on the layer, clicks beside the drawer reach the list beneath it.
    EXPECT_EQ(drawer, (json{{"belowTopBar", true}, {"layer", "none"}, {"z", "120"}}));
    page.run("app._app.showView('settings');");
    EXPECT_FALSE(page.displayed("view-main"));
    EXPECT_FALSE(page.displayed("view-detail"));
    EXPECT_TRUE(page.displayed("view-settings"));
}

// The buttons hold nothing but an icon, so the label and the title carry their meaning, and the
// icon itself is hidden from assistive technology. The list is in document order: minimise,
// maximise, close.
TEST_F(Skeleton, TheWindowControlsAndDragStripAreMarkedAsTheShellExpects) {
    json controls = page.js(R"(Array.from(document.querySelectorAll('.window-controls > button')).map((b) =>
        [b.id, b.className, b.type, b.getAttribute('aria-label'), b.title,
         b.firstElementChild.className, b.firstElementChild.getAttribute('aria-hidden')]))");
    EXPECT_EQ(controls, json::array({{"window-minimize", "window-control", "button", "最小化", "最小化",
                                      "window-icon window-icon-minimize", "true"},
                                     {"window-maximize", "window-control", "button", "最大化", "最大化",
                                      "window-icon window-icon-maximize", "true"},
                                     {"window-close", "window-control close", "button", "关闭", "关闭",
                                      "window-icon window-icon-close", "true"}}));
    EXPECT_EQ(page.js("[document.querySelector('.window-controls').getAttribute('role'),"
                      " document.querySelector('.window-controls').getAttribute('aria-label')]"),
              json::array({"group", "窗口控制"}));
    // Exactly these carry the drag marker, with an empty value.
    EXPECT_EQ(page.js(R"(Array.from(document.querySelectorAll('[data-zuv-drag-region]'))
        .map((n) => [n.className, n.getAttribute('data-zuv-drag-region')]))"),
              json::array({{"window-drag-region", ""},
                           {"rail-brand", ""},
                           {"topbar", ""},
                           {"page-heading", ""},
                           {"spacer", ""}}));
    // The strip has no content to read out, so it is kept away from assistive technology as well.
    EXPECT_EQ(page.js("document.querySelector('.window-drag-region').getAttribute('aria-hidden')"), "true");
}

// The gaps carry the meaning. Dialogs at 200 cover the drawer at 120 and the account menu at 130,
// but stay below the drag strip at 290 and the controls at 300, so the window can still be moved
// and closed while a dialog is open. The values are strings because computed styles are.
TEST_F(Skeleton, TheLayersStackAsDrawerOverlaysDragStripControls) {
    json z = page.js(R"((() => {
        const z = (n) => getComputedStyle(n).zIndex;
        return [z(el('account-menu')), z(el('view-detail')), z(el('editor')), z(el('new-recovery')),
                z(document.querySelector('.window-drag-region')), z(document.querySelector('.window-controls'))];
      })())");
    EXPECT_EQ(z, json::array({"130", "120", "200", "200", "290", "300"}));
}

// The hints say what happens on this system: the remembered password sealed
// under a key of the login keyring, an installer that replaces the program.
TEST_F(Skeleton, TheHintsSayWhatHappensOnThisSystem) {
    EXPECT_EQ(page.text("login-remember-hint"),
              "密码由当前系统账号登录密钥环里的一把密钥加密并保存在本机。请勿在公共设备上开启。");
    // The settings view has other hints, so the one about updates is picked by its opening words.
    // Comparing with a list of one also fails if the hint is missing or appears twice.
    EXPECT_EQ(page.js("Array.from(el('view-settings').querySelectorAll('.hint'))"
                      ".map((n) => n.textContent).filter((t) => t.startsWith('检查有没有新版本'))"),
              json::array({"检查有没有新版本。下载之后会验一次签名（更新包必须由发布方签过名），"
                           "安装程序会换下旧程序，装完自己把应用重新打开。"}));
    // Searches the whole document source, hidden views and attributes included, so wording for
    // another system cannot hide in a view that is not showing.
    EXPECT_EQ(page.js("/Windows|DPAPI/.test(document.documentElement.outerHTML)"), false);
}

// The engine is told the page is dark, and so is the GTK theme that draws a
// select's pop-up: the native parts match the palette.
TEST_F(Skeleton, TheEngineAndTheThemeAreToldThePageIsDark) {
    // Two different things are asked: the colour scheme the page declares for itself, and the
    // preference the engine reports to media queries. The page could declare dark while the engine
    // still answered light.
    EXPECT_EQ(page.js("[getComputedStyle(document.documentElement).colorScheme,"
                      " matchMedia('(prefers-color-scheme: dark)').matches]"),
              json::array({"dark", true}));
    // g_object_get writes a gboolean, which is the size of an int, so the variable must not be a
    // bool. The nullptr ends the argument list.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
}

// What the web view draws inside an unticked check box, and inside a ticked
// one: dark, and the accent.
std::array<int, 3> drawn_at(int x, int y) {
    // The snapshot arrives through a callback, which fills this in. done is separate from surface
    // because a failed snapshot also finishes, but with a null surface; waiting for the surface
    // alone would sit out the full timeout in that case.
    struct Shot {
        cairo_surface_t* surface = nullptr;
        bool done = false;
    } shot;
    // The callback is a C function pointer, so the lambda cannot capture anything; the Shot
    // travels through the user data pointer instead.
    webkit_web_view_get_snapshot(
        find_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            s->done = true;
        },
        &shot);
    // -1 cannot be a colour value, so callers can tell a missing picture from a black pixel.
    if (!wait_until([&] { return shot.done; }) || !shot.surface) return {-1, -1, -1};
    // Cairo asks for a flush before the pixel memory is read directly; drawing still pending would
    // otherwise be missed.
    cairo_surface_flush(shot.surface);
    const unsigned char* row =
        cairo_image_surface_get_data(shot.surface) + y * cairo_image_surface_get_stride(shot.surface);
    // The stride is counted in bytes and may include padding, so the row is found by bytes first
    // and only then indexed as 32-bit pixels. A pixel of 0xff78b780 comes out as 120, 183, 128;
    // the alpha byte is dropped.
    std::uint32_t argb = reinterpret_cast<const std::uint32_t*>(row)[x];
    // The finish call hands over a reference to the surface, which has to be released here. The
    // pixel has already been copied out.
    cairo_surface_destroy(shot.surface);
    return {static_cast<int>((argb >> 16) & 0xff), static_cast<int>((argb >> 8) & 0xff),
            static_cast<int>(argb & 0xff)};
}

// Two points are measured: the centre, where the tick will be drawn, and one 3 pixels in from the
// top left corner, which stays clear of it. Page coordinates index the snapshot directly, so one
// CSS pixel is taken to be one snapshot pixel.
TEST_F(Skeleton, ACheckBoxIsDarkUntilTicked) {
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted && !el('view-login').hidden"));
    json box = page.js(
        "(() => { const b = el('login-remember').getBoundingClientRect();"
        " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2),"
        " Math.round(b.left + 3), Math.round(b.top + 3)]; })()");
    auto c = drawn_at(box[0].get<int>(), box[1].get<int>());
    // The test for c[0] >= 0 is needed because a failed snapshot returns -1, which would otherwise
    // pass as very dark.
    EXPECT_TRUE(c[0] >= 0 && c[0] < 0x40 && c[1] < 0x40 && c[2] < 0x40)
        << "unticked: " << c[0] << "," << c[1] << "," << c[2];
    page.check("login-remember", true);
    // Beside the tick, the box is filled with the accent.
    EXPECT_TRUE(wait_until([&] { return drawn_at(box[2].get<int>(), box[3].get<int>())[1] > 0xa0; }));
}

// The brightest value (the largest of red, green and blue) the web view
// draws inside an element's box.
int brightest_in(Page& page, const std::string& id) {
    // The edges are rounded inwards, so a pixel shared with a neighbour is left out. A box from
    // 10.4 to 90.6 is read from column 11 to column 89, because the loops below stop before the
    // right and bottom edges.
    json r = page.js("(() => { const b = el(" + lit(id) +
                     ").getBoundingClientRect(); return [Math.ceil(b.left), Math.ceil(b.top),"
                     " Math.floor(b.right), Math.floor(b.bottom)]; })()");
    struct Shot {
        cairo_surface_t* surface = nullptr;
        bool done = false;
    } shot;
    webkit_web_view_get_snapshot(
        find_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            s->done = true;
        },
        &shot);
    if (!wait_until([&] { return shot.done; }) || !shot.surface) return -1;
    cairo_surface_flush(shot.surface);
    // An element that is not displayed has an empty box, so the loops do not run and the result
    // stays 0. That is why the test below shows the password dialog first.
    int best = 0;
    // The box indexes the snapshot without clamping, so the element has to lie fully within the
    // visible region.
    for (int y = r[1].get<int>(); y < r[3].get<int>(); ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(
            cairo_image_surface_get_data(shot.surface) + y * cairo_image_surface_get_stride(shot.surface));
        // Light text on a dark card makes the maximum a measure of the text itself: the
        // background, however large, does not pull it down as it would an average.
        for (int x = r[0].get<int>(); x < r[2].get<int>(); ++x)
            best = std::max({best, static_cast<int>((row[x] >> 16) & 0xff),
                             static_cast<int>((row[x] >> 8) & 0xff), static_cast<int>(row[x] & 0xff)});
    }
    cairo_surface_destroy(shot.surface);
    return best;
}

// A disabled button of every kind is drawn faded, with the not-allowed
// cursor: "取消" of the password dialog while a change runs, for one.
TEST_F(Skeleton, EveryDisabledButtonLooksDisabled) {
    page.start();
    ASSERT_TRUE(page.wait_for("window.appStarted"));
    page.run("el('password').hidden = false;");
    // The first callback runs before a frame is painted and the second before the next one. Once
    // the second has run, a frame with the new styles has been produced, and a snapshot can show
    // it.
    const std::string frames =
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));";
    ASSERT_TRUE(page.run(frames).ok());
    // Has to be measured before the loop below disables the buttons, as it is the reference for
    // the faded value.
    const int enabled = brightest_in(page, "password-cancel");
    // plain, ghost, primary, link, icon, chip and window control
    const json ids = json::array({"settings-save-server", "password-cancel", "password-save", "to-recover",
                                  "to-import", "sync-state", "window-minimize"});
    // Computed styles can be read in hidden views too, so one button of each kind is enough
    // without opening its view. Only password-cancel is also measured in drawn pixels. The dumped
    // JSON array is valid JavaScript and goes into the script as it is.
    const std::string looks =
        "(" + ids.dump() +
        ").map((id) => { const s = getComputedStyle(el(id)); return [id, s.opacity, s.cursor]; })";
    // Both expectations are built from the same id list, so a new kind of button has to be added
    // in one place only. Opacity is compared as a string, as the computed style gives it.
    json plain = json::array(), faded = json::array();
    for (const auto& id : ids) {
        plain.push_back(json::array({id, "1", "pointer"}));
        faded.push_back(json::array({id, "0.45", "not-allowed"}));
    }
    EXPECT_EQ(page.js(looks), plain);
    page.run("for (const id of " + ids.dump() + ") el(id).disabled = true;");
    EXPECT_EQ(page.js(looks), faded);
    ASSERT_TRUE(page.run(frames).ok());
    // Its text, drawn in --text (241, 243, 239) on the card, at 45 %.
    const int disabled = brightest_in(page, "password-cancel");
    // The brightest part of the text is 243, so 230 leaves some room for smoothed edges. At 45 %
    // it gives about 109, and the limit of 140 leaves about 30 for the background showing through.
    EXPECT_GT(enabled, 230);
    EXPECT_LT(disabled, 140) << "enabled: " << enabled;
}

// Every element the views are built from, by id, with its tag.
TEST_F(Skeleton, EveryElementOfEveryViewExists) {
    // Pairs each id with the tag it must have, grouped by view. Order plays no part in the result,
    // because the expected and the found list are built in the same loop. Renaming an element in
    // the page means changing it here too.
    const std::vector<std::pair<std::string, std::string>> elements{
        // log-in
        {"login-card", "div"},
        {"login-title", "h2"},
        {"login-subtitle", "p"},
        {"login-remembered", "div"},
        {"login-remembered-who", "strong"},
        {"login-forget", "button"},
        {"login-use-remembered", "button"},
        {"login-use-other", "button"},
        {"login-manual-form", "div"},
        {"login-name", "input"},
        {"login-password", "input"},
        {"login-remember", "input"},
        {"to-recover", "button"},
        {"login-remember-hint", "p"},
        {"login-go", "button"},
        {"wechat-login", "button"},
        {"to-register", "button"},
        {"login-output", "p"},
        // registration and the backup-key overlay
        {"register-name", "input"},
        {"register-password", "input"},
        {"register-strength-label", "span"},
        {"register-strength-bar", "div"},
        {"register-confirm", "input"},
        {"register-go", "button"},
        {"to-login", "button"},
        {"register-output", "p"},
        {"backup-key-title", "h2"},
        {"backup-key-description", "p"},
        {"new-vault-recovery-code", "div"},
        {"new-vault-recovery-copy", "button"},
        {"new-vault-recovery-ack", "input"},
        {"new-vault-recovery-done", "button"},
        // recovery, password dialog, new recovery code
        {"recover-step-code", "div"},
        {"recover-name", "input"},
        {"recover-code", "input"},
        {"recover-go", "button"},
        {"recover-step-password", "div"},
        {"recover-new", "input"},
        {"recover-new2", "input"},
        {"recover-finish", "button"},
        {"recover-step-code-new", "div"},
        {"recover-new-code", "code"},
        {"recover-new-copy", "button"},
        {"recover-new-ack", "input"},
        {"recover-done", "button"},
        {"recover-cancel", "button"},
        {"recover-output", "p"},
        {"password-cancel", "button"},
        {"password-save", "button"},
        {"password-old", "input"},
        {"password-new", "input"},
        {"password-new2", "input"},
        {"password-output", "p"},
        {"new-recovery-code", "code"},
        {"new-recovery-copy", "button"},
        {"new-recovery-ack", "input"},
        {"new-recovery-done", "button"},
        // main view, top bar, account menu
        {"kind-tree-list", "ul"},
        {"list-title", "span"},
        {"entry-list", "ul"},
        {"list-empty", "p"},
        {"search", "input"},
        {"to-import", "button"},
        {"new-entry", "button"},
        {"sync-state", "button"},
        {"account-cluster", "div"},
        {"account-toggle", "button"},
        {"account-menu", "div"},
        {"account-name", "strong"},
        {"account-id", "small"},
        {"to-settings", "button"},
        {"do-lock", "button"},
        // drawer, editor, paste, import
        {"detail-scrim", "button"},
        {"detail-back", "button"},
        {"detail-empty", "p"},
        {"detail-body", "div"},
        {"editor-title", "h3"},
        {"editor-cancel", "button"},
        {"editor-save", "button"},
        {"paste-box", "details"},
        {"paste-text", "textarea"},
        {"paste-fill", "button"},
        {"paste-output", "p"},
        {"editor-kind", "select"},
        {"editor-name", "input"},
        {"editor-fields", "div"},
        {"editor-notes", "textarea"},
        {"editor-output", "p"},
        {"import-cancel", "button"},
        {"import-run", "button"},
        {"import-kind", "select"},
        {"import-text", "textarea"},
        {"import-parse", "button"},
        {"import-output", "p"},
        {"import-summary", "p"},
        {"import-list", "ul"},
        // settings
        {"settings-back", "button"},
        {"settings-account", "span"},
        {"settings-server", "input"},
        {"settings-save-server", "button"},
        {"settings-poll", "input"},
        {"settings-save-poll", "button"},
        {"settings-output", "p"},
        {"update-check", "button"},
        {"update-install", "button"},
        {"update-output", "p"},
        {"device-list", "ul"},
        {"conflict-hint", "p"},
        {"conflict-list", "ul"},
        {"to-change-password", "button"},
        {"to-regenerate-recovery", "button"},
        {"recovery-output", "p"},
    };
    // Both start as arrays, so pushing {id, tag} adds a two-element array; on a JSON object the
    // same call would add a member named after the id.
    json found = json::array();
    json expected = json::array();
    for (const auto& [id, tag] : elements) {
        expected.push_back({id, tag});
        // A missing element gives null instead of an exception, so the loop goes on and the one
        // comparison at the end reports all missing or mistyped elements together.
        found.push_back({id, page.js("el(" + lit(id) + ")?.tagName.toLowerCase() ?? null")});
    }
    EXPECT_EQ(found, expected);
    // Every status line is a status region; every button is of type button
    // (nothing submits on Enter).
    EXPECT_EQ(
        page.js("Array.from(document.querySelectorAll('.output')).filter((n) => n.getAttribute('role') !== "
                "'status').map((n) => n.id)"),
        json::array());
    // Reads the attribute and not the type property, because the property says "submit" when the
    // attribute is missing, while the attribute itself is then null. Either way the button would
    // be listed by its id.
    EXPECT_EQ(
        page.js("Array.from(document.querySelectorAll('button')).filter((b) => b.getAttribute('type') !== "
                "'button').map((b) => b.id)"),
        json::array());
    EXPECT_EQ(page.js("document.querySelectorAll('form').length"), 0);
}

// The root's background is fully transparent, so the 8 pixel margin around the body shows what
// lies behind the window and leaves room for the shadow. Maximised, the margin, the rounding and
// the shadow all have to go, or a gap would remain at the screen's edges.
TEST_F(Skeleton, TheFrameKeepsItsTransparentMarginUnlessMaximised) {
    auto frame = [&] {
        return page.js(R"((() => { const s = getComputedStyle(document.body);
            return [s.marginTop, s.marginLeft, s.borderTopLeftRadius, s.boxShadow !== 'none',
                    getComputedStyle(document.documentElement).backgroundColor]; })())");
    };
    EXPECT_EQ(frame(), json::array({"8px", "8px", "8px", true, "rgba(0, 0, 0, 0)"}));
    // The class is set by hand, so what is tested is how the style sheet reacts to it, not how the
    // class gets there.
    page.run("document.body.classList.add('window-maximized');");
    EXPECT_EQ(frame(), json::array({"0px", "0px", "0px", false, "rgba(0, 0, 0, 0)"}));
    // Read while the class is still set: the controls keep a distance of 16 pixels from the top,
    // while a dialog layer starts right at the edge.
    EXPECT_EQ(page.js("[getComputedStyle(document.querySelector('.window-controls')).top,"
                      " getComputedStyle(el('editor')).top]"),
              json::array({"16px", "0px"}));
}

// The file is fetched and parsed as XML, so the checks apply to the logo itself and not to how the
// page uses it. Colours are collected from the raw text, wherever they stand, and repeats are
// merged; one entry therefore means a single six-digit colour in the whole file. With no match at
// all the list would be empty.
TEST_F(Skeleton, TheLogoIsTheShieldWithItsKeyholeInTheAccentColour) {
    Outcome got = page.run(R"(const text = await (await fetch('logo.svg')).text();
        const svg = new DOMParser().parseFromString(text, 'image/svg+xml').documentElement;
        return { box: svg.getAttribute('viewBox'), size: [svg.getAttribute('width'), svg.getAttribute('height')],
                 shapes: Array.from(svg.children).map((n) => n.tagName),
                 shield: svg.querySelector('path').getAttribute('d'),
                 colours: Array.from(new Set(text.match(/#[0-9a-fA-F]{6}/g))) };)");
    // The value is dereferenced below, so a failed script has to stop the test here and print its
    // outcome.
    ASSERT_TRUE(got.ok()) << got;
    EXPECT_EQ(*got.value, (json{{"box", "0 0 64 64"},
                                {"size", {"64", "64"}},
                                {"shapes", {"path", "circle", "rect"}},
                                {"shield", "M32 6 L54 15 V32 C54 45 44 54 32 58 C20 54 10 45 10 32 V15 Z"},
                                {"colours", {"#78b780"}}}));
}

}  // namespace
}  // namespace zuv::ui::testing
