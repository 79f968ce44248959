;; A second module of a plug-in, imported by kcall.wat as "lib".
(module
  (func (export "twice") (param i64) (result i64)
    (i64.mul (local.get 0) (i64.const 2))))
