# Twin of calls.tarvo: a million small procedure calls.  The driving loop
# sits in a procedure, where tclsh keeps its variables in compiled slots.
proc inc {x} {return [expr {$x + 1}]}
proc main {} {
    set i 0
    while {$i < 1000000} {set i [inc $i]}
    puts $i
}
main
