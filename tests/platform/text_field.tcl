# A window with one text field that has the keyboard focus, for tests that type and
# paste into a real X client. Commands come on standard input, one a line; texts travel
# as hex of their UTF-8 bytes, so line breaks and any character pass unchanged.
#   get           -> the field's text
#   set HEX       -> replace the text, caret at the end
#   selectall / selectnone
#   focus         -> give the field the keyboard focus again
#   caret         -> where the caret is ("line.column") and whether the field has the
#                    focus ("1.4 focus", "1.4 -")
# Each command answers one line ("ok" or the text); "ready" comes once the window shows.
fconfigure stdin -encoding binary -translation lf
fconfigure stdout -encoding binary -translation lf -buffering line

wm title . "KiVo test field"
wm geometry . 600x200+40+40
text .t -width 60 -height 8 -undo false
pack .t -fill both -expand 1

proc hex_text {hex} { encoding convertfrom utf-8 [binary decode hex $hex] }
proc text_hex {s} { binary encode hex [encoding convertto utf-8 $s] }

proc take_focus {} {
    raise .
    focus -force .t
}

proc command {} {
    if {[gets stdin line] < 0} { exit 0 }
    set word [lindex [split $line " "] 0]
    set arg [string range $line [string length $word] end]
    switch -- $word {
        get { puts [text_hex [.t get 1.0 end-1c]]; return }
        caret {
            puts "[.t index insert] [expr {[focus] eq ".t" ? "focus" : "-"}]"
            return
        }
        set {
            .t delete 1.0 end
            .t insert end [hex_text [string trim $arg]]
            .t mark set insert end
        }
        selectall { .t tag add sel 1.0 end-1c }
        selectnone { .t tag remove sel 1.0 end }
        focus { take_focus }
        default { puts "unknown $word"; return }
    }
    update
    puts ok
}

tkwait visibility .t
take_focus
update
fileevent stdin readable command
puts ready
