# Twin of loop.tarvo: a million iterations of a while loop with arithmetic
# and set, inside a procedure, where tclsh keeps its variables in compiled
# slots.
proc main {} {
    set i 0
    set sum 0
    while {$i < 1000000} {
        set sum [expr {$sum + $i}]
        set i [expr {$i + 1}]
    }
    puts $sum
}
main
