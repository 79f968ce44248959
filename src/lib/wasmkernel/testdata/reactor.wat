;; A WASI reactor whose initialiser asks the host how many times it has run
;; and traps on the first; "count" answers how many initialisers this
;; module instance ran (as its exit code).
(module
  (import "tavmo:host/app" "attempt" (func $attempt (result i64)))
  (global $inits (mut i32) (i32.const 0))
  (memory (export "memory") 1)
  (func (export "_initialize")
    (if (i64.eq (call $attempt) (i64.const 1)) (then unreachable))
    (global.set $inits (i32.add (global.get $inits) (i32.const 1))))
  (func (export "count") (result i32) (global.get $inits))
  (func (export "_start")))
