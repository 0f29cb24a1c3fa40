import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";

const bridgeOnly = "Only src/api/ talks to the program: call a typed wrapper from src/api instead.";
const textOnly = "Text from subscriptions, nodes or the network renders as text, never as HTML.";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "e2e/screenshots/"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { globals: globals.browser },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "warn",
      "no-restricted-globals": [
        "error",
        { name: "fetch", message: bridgeOnly },
        { name: "WebSocket", message: bridgeOnly },
        { name: "XMLHttpRequest", message: bridgeOnly },
        { name: "EventSource", message: bridgeOnly },
      ],
      "no-restricted-properties": [
        "error",
        { object: "window", property: "fetch", message: bridgeOnly },
        { object: "window", property: "WebSocket", message: bridgeOnly },
        { object: "globalThis", property: "fetch", message: bridgeOnly },
        { object: "globalThis", property: "WebSocket", message: bridgeOnly },
      ],
      "no-restricted-imports": ["error", { patterns: [{ group: ["**/api/bridge"], message: bridgeOnly }] }],
      "no-restricted-syntax": [
        "error",
        { selector: "JSXAttribute[name.name='dangerouslySetInnerHTML']", message: textOnly },
        { selector: "AssignmentExpression[left.property.name=/^(innerHTML|outerHTML)$/]", message: textOnly },
        { selector: "CallExpression[callee.property.name='insertAdjacentHTML']", message: textOnly },
      ],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    // The transport itself, and the tests that stand in for it.
    files: ["src/api/**/*.ts", "src/test/**/*.ts"],
    rules: { "no-restricted-globals": "off", "no-restricted-properties": "off", "no-restricted-imports": "off" },
  },
  {
    files: ["e2e/**/*.mjs", "bench/**/*.mjs", "public/**/*.js"],
    extends: [js.configs.recommended],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
