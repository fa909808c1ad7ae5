#pragma once
// The persistent store: everything durable lives in nimbra.db in the data folder.
#include "db/connection.h"
#include "db/models.h"
#include "db/records.h"
#include "db/settings_store.h"
#include "db/store.h"
#include "db/projects_conversations.h"
