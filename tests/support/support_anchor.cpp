namespace quarry::testing { void support_anchor() {} }
