# Watches the listener's floating bar from outside, through Tk's send: every 50 ms it
# asks the listener's interpreter (the one whose root has the bar, .thanh) what the bar
# shows, and prints a line each time that changes: "shown" and the texts drawn on the
# bar, one Tcl list, or "hidden". "ready" comes first, once the listener is found.
#   wish bar_watch.tcl
wm withdraw .
fconfigure stdout -encoding utf-8 -translation lf -buffering line

set ask {
    if {![winfo ismapped .thanh]} { return hidden }
    set texts {}
    foreach item [.thanh.c find all] {
        if {[.thanh.c type $item] eq "text"} { lappend texts [.thanh.c itemcget $item -text] }
    }
    return [list shown $texts]
}

proc find_listener {} {
    foreach name [winfo interps] {
        if {$name eq [tk appname]} continue
        if {![catch {send $name {winfo exists .thanh}} has] && $has} { return $name }
    }
    return ""
}

set listener ""
set last ""
proc look {} {
    global listener last ask
    if {$listener eq ""} {
        set listener [find_listener]
        if {$listener ne ""} { puts ready }
    } elseif {[catch {send $listener $ask} now]} {
        puts "gone $now"
        exit 0
    } elseif {$now ne $last} {
        set last $now
        puts $now
    }
    after 50 look
}
look
