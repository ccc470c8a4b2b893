// Lint of the pages' scripts (ui/js) and of the tests' and benchmarks' own
// Node programs (tests/, bench/): ESLint, run from the source root as the
// test Lint.eslint does.
'use strict';
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  // Pages made up for a checker's own tests, with the faults it must name.
  { ignores: ['tests/**/fixture/**', 'tests/**/*-fixture/**', 'node_modules/**', 'out/**'] },
  js.configs.recommended,
  {
    files: ['ui/js/**/*.js'],
    languageOptions: {
      ecmaVersion: 2020,
      sourceType: 'script',
      globals: {
        ...globals.browser,
        ...globals.jquery,
        // The pages' shared objects: each is set on window by its own file
        // (init.js, ui/*.js) and used by the others.
        util: 'readonly', Installer: 'readonly', Model: 'readonly', Game: 'readonly', Launcher: 'readonly',
        LayerManager: 'readonly', Gather: 'readonly', kuUtil: 'readonly', VRB_GAME_MAP: 'readonly', Auth: 'readonly',
        uiEvents: 'readonly', MediaManager: 'readonly', API_LIST: 'readonly', md5: 'readonly', ServerPicker: 'readonly'
      }
    },
    rules: {
      // Handlers and callbacks keep the arguments their callers pass.
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
      // Style only (each would churn many files for no change in behaviour):
      'no-useless-escape': 'off',       // escapes kept where the texts were written with them
      'no-useless-assignment': 'off',   // "var x = null;" before the branches that set it
      'no-control-regex': 'off'         // the text filters match control characters on purpose
    }
  },
  {
    files: ['tests/**/*.js', 'bench/**/*.js'],
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: 'commonjs',
      globals: { ...globals.node }
    },
    rules: {
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
      // Page scripts in template texts escape for the page, not for Node.
      'no-useless-escape': 'off',
      'no-useless-assignment': 'off',
      'no-control-regex': 'off'
    }
  }
];
