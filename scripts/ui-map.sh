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
