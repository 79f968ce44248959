;; A guest whose language runtime exports hs_init beside a reactor
;; initialiser: both run, the reactor's first; "order" answers 21 when
;; they ran in that order.
(module
  (global $seen (mut i32) (i32.const 0))
  (memory (export "memory") 1)
  (func (export "_initialize") (global.set $seen (i32.const 2)))
  (func (export "hs_init") (param i32 i32)
    (global.set $seen (i32.add (i32.mul (global.get $seen) (i32.const 10)) (i32.const 1))))
  (func (export "order") (result i32) (global.get $seen)))
