# Twin of calls3.tarvo: 200 000 calls of a three-parameter procedure with a
# local variable, driven from inside a procedure.
proc mix {a b c} {
    set t [expr {$a * $b}]
    return [expr {$t + $c - $a}]
}
proc main {} {
    set i 0
    set acc 0
    while {$i < 200000} {
        set acc [mix $i 3 $acc]
        set i [expr {$i + 1}]
    }
    puts $acc
}
main
