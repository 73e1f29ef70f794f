# Where the controls of the page are drawn, for the scripts that drive the
# real program with the pointer (scripts/screenshots, scripts/soak); sourced,
# not run, after scripts/ui-lib.sh.
#
# Each control is named by its element in zuv/ui/index.html (its id, or what
# the page builds it from) and placed at a point inside it, in the program's
# window of 1080 x 720 with the transparent 8 px margin included: the window's
# own coordinates, wherever the window sits on the display. A layout change
# (zuv/ui/index.html, zuv/ui/app.css) that moves a control is mended here.
# The point holds in the state named beside it (a dialog's body scrolled, the
# paste box closed); the toolbar holds still while the sync chip's text
# changes.
declare -A ui_map=(
  # Anywhere on the page.
  [rest]="10 710"            # over nothing that reacts: the bottom left corner
  [window-minimize]="966 43" # shown above every view and overlay

  # Signing in, creating an account, the recovery steps.
  [login-name]="768 279"
  [login-password]="768 357"
  [login-go]="768 465"
  [to-recover]="931 396"
  [to-register]="805 580"
  [to-login]="805 568"
  [recover-name]="540 347"
  [recover-code]="540 424"
  [recover-go]="540 477"
  [recover-new]="540 381"
  [recover-new2]="540 458"
  [recover-finish]="540 535"
  [recover-new-ack]="387 446"
  [recover-done]="540 486"

  # The vault: the toolbar, the account menu, the kind tree, the list.
  [search]="505 43"
  [search-clear]="625 43" # the search field's own clear button, once it holds a text
  [to-import]="678 43"
  [new-entry]="744 43"
  [sync-state]="853 43"
  [account-toggle]="913 43"
  [to-settings]="760 149" # in the account menu, open
  [do-lock]="760 185"     # in the account menu, open
  [kind-all]="60 129"
  [kind-email]="60 329"
  [entry-first]="500 187" # the list's first row

  # The drawer of an entry of the login kind.
  [detail-username-copy]="1040 272"
  [detail-password-show]="1003 331"
  [detail-password-copy]="1040 331"

  # The editor (the paste box closed, unless named).
  [editor-cancel]="742 93"
  [editor-save]="803 93"
  [paste-box]="340 163"
  [paste-text]="540 230" # the paste box open
  [paste-fill]="337 313" # the paste box open
  [editor-kind]="540 236"
  [editor-name]="540 313"

  # The import.
  [import-cancel]="713 93"
  [import-kind]="540 233"
  [import-text]="540 380"
  [import-parse]="278 498"
  [import-body]="540 500" # a point of its body, for the wheel

  # Settings and its dialogs.
  [settings-back]="53 40"
  [settings-poll]="263 339"
  [settings-save-poll]="211 432"
  [settings-body]="540 400"           # a point of its body, for the wheel
  [to-change-password]="224 487"      # the body scrolled to its end
  [to-regenerate-recovery]="245 639"  # the body scrolled to its end
  [password-old]="540 176"
  [password-cancel]="750 93"
)

# ui_point NAME: sets ui_x and ui_y to the point of the control NAME; a name
# the map does not hold ends the script.
ui_point() {
  local at=${ui_map[$1]:-}
  if [ -z "$at" ]; then
    ui_say "no control \"$1\" in scripts/ui-map.sh"
    exit 1
  fi
  ui_x=${at% *}
  ui_y=${at#* }
}

# The screens a step of scripts/screenshots waits for, each told by the
# colours (rrggbb) that the window shows at a few points of it, "X Y COLOUR"
# each: points of plain surfaces (a card, an overlay's shade, a marked
# item), away from the pointer's path and from text, that tell the screen
# from the one before it and from a hover highlight or a focus ring on the
# way. A style change that recolours one of them is mended here.
declare -A ui_screens=(
  # Signing in, creating an account, the recovery steps: the primary
  # button's fill where each form has it (the disabled 登录 and 创建加密云库,
  # the enabled 下一步 and 设成新密码), the recovery card, its check box.
  [login]="600 465 3f5d43 600 524 101310"
  [register]="600 465 222722 600 524 3f5d43"
  [recover]="360 180 1b1f1b 600 465 78b780 600 524 1b1f1b"
  [recover-password]="360 180 1b1f1b 600 524 78b780"
  [recover-code]="360 180 1b1f1b 600 524 1b1f1b 383 442 1a1b1a"
  [recover-ticked]="360 180 1b1f1b 383 442 9bd3a1"

  # The vault: the marked kind in the rail, the list's ground where the
  # drawer would be, the drawer, the account menu.
  [main]="25 140 222e23 25 340 141714 1000 650 101310"
  [kind-email]="25 140 141714 25 340 222e23 1000 650 101310"
  [drawer]="25 140 222e23 1000 650 1b1f1b 760 149 1b1f1b"
  [menu]="880 170 1b1f1b 700 120 1b1f1b"

  # An overlay over the vault (the editor, the import): the shade over the
  # rail and the list; the editor with its paste box open.
  [overlay]="25 140 0c110d 1000 650 070907"
  [paste-open]="25 140 0c110d 1000 650 070907 360 180 222722"

  # Settings (its first field in view, or scrolled away) and its dialogs.
  [settings]="25 140 101310 360 180 222722"
  [settings-scrolled]="25 140 101310 1000 650 101310"
  [password]="25 140 070907 760 149 1b1f1b"
  [new-recovery]="25 140 070907 360 180 2d2c1b"
)

# ui_screen NAME: sets ui_points (X Y pairs) and ui_colours to the screen
# NAME; a name the table does not hold ends the script.
ui_screen() {
  local entry=${ui_screens[$1]:-}
  if [ -z "$entry" ]; then
    ui_say "no screen \"$1\" in scripts/ui-map.sh"
    exit 1
  fi
  local -a words
  read -r -a words <<<"$entry"
  ui_points=()
  ui_colours=()
  local i
  for ((i = 0; i + 2 < ${#words[@]}; i += 3)); do
    ui_points+=("${words[i]}" "${words[i + 1]}")
    ui_colours+=("${words[i + 2]}")
  done
}
