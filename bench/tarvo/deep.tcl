# Twin of deep.tarvo: recursion 500 deep, a thousand times over, driven from
# inside a procedure.
proc down {n} {
    if {$n < 1} {return 0}
    return [expr {[down [expr {$n - 1}]] + 1}]
}
proc main {} {
    set i 0
    set sum 0
    while {$i < 1000} {
        set sum [expr {$sum + [down 500]}]
        set i [expr {$i + 1}]
    }
    puts $sum
}
main
